#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::client {

/// Where the relay listens, from `--proxy-url`: HTTP or HTTPS, with the
/// credentials of its user info. A plain value.
struct RelayUrl {
  bool tls = false;        // https
  std::string host;        // to connect to (no brackets)
  std::string port;        // "80" (or "443") when the URL names none
  std::string host_field;  // for the Host header
  std::string base_path;   // path prefix without a trailing "/", often empty
  /// The URL as log lines name the relay: any password written as "xxxxx".
  std::string text;
  /// The user of the URL's user info (decoded), and whether it has a
  /// password.
  std::string user;
  bool has_password = false;
  /// The Authorization field's value for the relay's endpoints ("Basic
  /// ..."), empty without user info.
  std::string authorization;

  /// The origin-form target of one of the relay's endpoints ("poll", "push").
  std::string Target(std::string_view endpoint) const;
};

platform::Result<RelayUrl> ParseRelayUrl(std::string_view text);

/// The value of an Authorization field with these Basic credentials.
std::string BasicAuthorization(std::string_view user,
                               std::string_view password);

/// Whether two URLs lead to the same relay endpoints (scheme, host without
/// regard to case, port, path prefix): a client that polled one relay twice
/// under one FQDN would have each poll displace the other.
bool SameRelay(const RelayUrl& a, const RelayUrl& b);

}  // namespace tolvaren::client
