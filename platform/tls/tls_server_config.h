#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The settings of the section that are names until the section is whole.
struct TlsServerNames {
  std::string client_auth_type;
  std::string min_version;
  std::string max_version;
};

/// The rules of the section, apart from how the file is read: each returns
/// the first fault as a text that names the key at fault, or nothing.
///
/// Adds the cipher suite `name` (as the format names it) to `config`, unless
/// it is a TLS 1.3 suite, which is never restricted; `key` is how the fault
/// names the setting.
std::optional<std::string> AddCipherSuite(TlsServerConfig& config,
                                          std::string_view key,
                                          const std::string& name);
/// Adds the key-exchange group of the curve `name` to `config`.
std::optional<std::string> AddCurve(TlsServerConfig& config,
                                    std::string_view key,
                                    const std::string& name);
/// Checks the section once it is read whole, and completes `config`:
/// certificate and key both given; the client_auth_type, min_version and
/// max_version names known, and the versions in order; a client CA for the
/// verifying modes and none for NoClientCert; the files resolved against
/// `base_dir`.
std::optional<std::string> FinishTlsServerConfig(
    TlsServerConfig& config, const TlsServerNames& names,
    const std::filesystem::path& base_dir);

}  // namespace tolvaren::platform::tls
