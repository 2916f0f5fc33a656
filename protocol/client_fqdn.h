#pragma once

#include <cstddef>
#include <string_view>

namespace tolvaren::protocol {

/// The longest FQDN a client may poll for: a DNS name's bound.
inline constexpr std::size_t kMaxFqdnBytes = 255;

/// The client FQDN that a scrape URL's host (or a Host field) names: without
/// a numeric (or empty) port and without IPv6 brackets; nothing else is
/// changed, and no case is folded. The relay routes scrapes by it; the client
/// scrapes only URLs whose host names its own FQDN.
std::string_view ClientFQDN(std::string_view host);

}  // namespace tolvaren::protocol
