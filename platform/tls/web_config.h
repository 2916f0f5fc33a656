#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/auth/basic_auth_users.h"
#include "platform/error.h"
#include "platform/tls/tls_server_config.h"

namespace tolvaren::platform::tls {

/// What `--web.config.file` asks of the relay's own server. Plain value,
/// built once at start-up.
///
/// What the wiring step (the server and the front door) must do with it:
/// - `tls` set: every accepted socket goes through a TLS handshake, under a
///   time limit, before the first request is read (see ReloadingContext);
///   the verified peer's names (VerifiedPeerIdentity) travel with each request.
/// - `basic_auth_users` not empty: a request whose connection has no verified
///   client certificate must carry valid Basic credentials, read from
///   `Proxy-Authorization` for a proxy request (absolute form; 407 when
///   missing or wrong) and from `Authorization` for a path request (401).
///   `Proxy-Authorization` is removed before the request goes on to a client;
///   `Authorization` of a proxy request belongs to the target and passes.
/// - `headers`: set on every reply.
struct WebConfig {
  std::optional<TlsServerConfig> tls;
  /// Checked for form (auth::CheckUserName, auth::CheckUserHash).
  auth::BasicAuthUsers basic_auth_users;
  /// `http_server_config.headers`, in name order.
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Reads and checks the file at `path`. Every error names the file and the
/// key at fault, fit for one log line: unreadable file, bad YAML, unknown or
/// duplicate key, bad value, a certificate without key or the reverse, a
/// client CA missing for a verifying mode or given without one, a bad bcrypt
/// hash or one whose cost is above auth::kMaxBcryptCost, and a setting the
/// relay cannot honour (HTTP/2). Certificates are not read here:
/// BuildServerContext reads them.
Result<WebConfig> LoadWebConfig(const std::filesystem::path& path);

/// The same over the file's text; relative paths resolve against `base_dir`.
/// Errors lack the file name.
Result<WebConfig> ParseWebConfig(std::string_view yaml,
                                 const std::filesystem::path& base_dir);

}  // namespace tolvaren::platform::tls
