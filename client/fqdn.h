#pragma once

#include <string>

namespace tolvaren::client {

/// The host's fully qualified name: the canonical name that the resolver
/// gives for the host name, or the host name itself when it gives none.
/// Blocks on the resolver; call it at start-up only.
std::string HostFqdn();

}  // namespace tolvaren::client
