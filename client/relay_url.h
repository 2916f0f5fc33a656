#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::client {

/// Where the relay listens, from `--proxy-url`: plain HTTP only. A plain value.
struct RelayUrl {
  std::string host;        // to connect to (no brackets)
  std::string port;        // "80" when the URL names none
  std::string host_field;  // for the Host header
  std::string base_path;   // path prefix without a trailing "/", often empty
  /// The URL as log lines name the relay: any password written as "xxxxx".
  std::string text;

  /// The origin-form target of one of the relay's endpoints ("poll", "push").
  std::string Target(std::string_view endpoint) const;
};

platform::Result<RelayUrl> ParseRelayUrl(std::string_view text);

/// Whether two URLs lead to the same relay endpoints (host without regard to
/// case, port, path prefix): a client that polled one relay twice under one
/// FQDN would have each poll displace the other.
bool SameRelay(const RelayUrl& a, const RelayUrl& b);

}  // namespace tolvaren::client
