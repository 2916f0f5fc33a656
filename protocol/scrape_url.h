#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::protocol {

/// The authority of a scrape URL ("host" or "host:port") split by the rule
/// both sides apply: a host and an optional port 1-65535, nothing else (no
/// user information, no second colon, no empty host). A bracketed IPv6
/// literal keeps its brackets out of `host`. An empty port ("host:") counts
/// as none. A plain value.
struct ScrapeAuthority {
  std::string_view host;
  std::uint16_t port = 0;  // 0: none given
};

/// Splits `authority` by the rule, or says why it breaks it.
platform::Result<ScrapeAuthority> ParseScrapeAuthority(
    std::string_view authority);

/// A scrape URL as the client performs it: "http://", an authority that
/// keeps the rule and whose host is `fqdn` (ASCII case aside), then a path
/// or query or nothing; never a fragment. Every byte of the authority is
/// checked, so no parser's reading of an odd URL ("127.0.0.1x",
/// "a.example.org@b", "h\\x") can lead elsewhere.
struct ScrapeTarget {
  std::string host;           // to connect to: no brackets
  std::uint16_t port = 80;    // 80 when the URL names none
  std::string host_field;     // the authority as written, for Host
  std::string origin_target;  // path and query, "/" when empty
};

/// The scrape target of `url` for the client named `fqdn`, or why the client
/// must not scrape it.
platform::Result<ScrapeTarget> ParseScrapeUrl(std::string_view url,
                                              std::string_view fqdn);

}  // namespace tolvaren::protocol
