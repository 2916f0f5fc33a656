#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/tls/tls_names.h"

namespace tolvaren::platform::tls {

/// The `tls_server_config` section, checked and with its names mapped to what
/// OpenSSL takes. Paths are absolute or relative to the working directory
/// (the file's own relative paths are resolved against its folder).
struct TlsServerConfig {
  std::string cert_file;
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  // Required by the verifying modes, optional for those that only ask for a
  // certificate, refused with NoClientCert.
  std::string client_ca_file;
  int min_version = 0x0303;  // TLS1_2_VERSION, the format's default
  int max_version = 0x0304;  // TLS1_3_VERSION
  /// OpenSSL names of the TLS 1.2-and-below suites to offer, in file order;
  /// empty: OpenSSL's defaults. TLS 1.3 suites are never restricted.
  std::vector<std::string> cipher_list;
  bool prefer_server_cipher_suites = true;
  /// OpenSSL group names, in preference order; empty: OpenSSL's defaults.
  std::vector<std::string> groups;
};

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
  /// User name to bcrypt hash ($2a$, $2b$ or $2y$), checked for form.
  std::map<std::string, std::string, std::less<>> basic_auth_users;
  /// `http_server_config.headers`, in name order.
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The highest bcrypt cost taken in `basic_auth_users`: one check at 16
/// takes a few seconds of a CPU, and each step doubles it.
inline constexpr int kMaxBcryptCost = 16;

/// Reads and checks the file at `path`. Every error names the file and the
/// key at fault, fit for one log line: unreadable file, bad YAML, unknown or
/// duplicate key, bad value, a certificate without key or the reverse, a
/// client CA missing for a verifying mode or given without one, a bad bcrypt
/// hash or one whose cost is above kMaxBcryptCost, and a setting the relay
/// cannot honour (HTTP/2). Certificates are not read here: BuildServerContext
/// reads them.
Result<WebConfig> LoadWebConfig(const std::filesystem::path& path);

/// The same over the file's text; relative paths resolve against `base_dir`.
/// Errors lack the file name.
Result<WebConfig> ParseWebConfig(std::string_view yaml,
                                 const std::filesystem::path& base_dir);

/// Whether `hash` has the form of a bcrypt hash that libcrypt checks:
/// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", and 53
/// characters of bcrypt's base64.
bool IsBcryptHash(std::string_view hash);

}  // namespace tolvaren::platform::tls
