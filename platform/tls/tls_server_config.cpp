/*
 * Applies the rules of the TLS section to values a reader has collected, whatever syntax they came
 * in. AddCipherSuite and AddCurve judge one list item at a time, while FinishTlsServerConfig runs
 * once at the end, because its rules compare settings that may stand in any order in the file. A
 * returned text is a fault and nullopt is success. All three write straight into the caller's
 * config, so after a fault it may be half filled and should be dropped, as ParseTls does.
 */
#include "platform/tls/tls_server_config.h"

#include <utility>

namespace tolvaren::platform::tls {
namespace {

constexpr std::string_view kSection = "tls_server_config";

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.append(1, '"').append(s).append(1, '"');
  return out;
}

std::string Resolve(const std::string& path,
                    const std::filesystem::path& base_dir) {
  // An empty path means "not given" and must stay empty; joined with the folder it would turn into
  // the folder's own path and look like a setting.
  if (path.empty()) return path;
  std::filesystem::path p(path);
  if (p.is_absolute()) return path;
  return (base_dir / p).string();
}

// The version named `name`, kept in `version` when given; the fault of an
// unknown one names `key`.
std::optional<std::string> Version(std::string_view key,
                                   const std::string& name, int& version) {
  // A name left out keeps the default already in `version`.
  if (name.empty()) return std::nullopt;
  const std::optional<int> v = TlsVersionByName(name);
  if (!v) {
    return std::string(kSection) + "." + std::string(key) + ": unknown value " +
           Quoted(name) + " (want TLS10, TLS11, TLS12 or TLS13)";
  }
  version = *v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AddCipherSuite(TlsServerConfig& config,
                                          std::string_view key,
                                          const std::string& name) {
  const std::optional<CipherSuite> suite = CipherSuiteByName(name);
  if (!suite) {
    return std::string(key) + ": unknown cipher suite " + Quoted(name);
  }
  // Must come before the test for an empty OpenSSL name: these suites have an empty one too, and
  // would otherwise be accepted without a word.
  if (suite->unsupported) {
    return std::string(key) + ": cipher suite " + Quoted(name) +
           " is not supported";
  }
  if (!suite->openssl_name.empty()) {
    config.cipher_list.emplace_back(suite->openssl_name);
  }
  return std::nullopt;
}

std::optional<std::string> AddCurve(TlsServerConfig& config,
                                    std::string_view key,
                                    const std::string& name) {
  const std::optional<std::string_view> group = GroupByCurveName(name);
  if (!group) {
    return std::string(key) + ": unknown curve " + Quoted(name) +
           " (want CurveP256, CurveP384, CurveP521 or X25519)";
  }
  config.groups.emplace_back(*group);
  return std::nullopt;
}

std::optional<std::string> FinishTlsServerConfig(
    TlsServerConfig& c, const TlsServerNames& names,
    const std::filesystem::path& base_dir) {
  const std::string where(kSection);
  if (c.cert_file.empty() && c.key_file.empty()) {
    return where + ": cert_file and key_file are required";
  }
  if (c.cert_file.empty()) return where + ": key_file is set without cert_file";
  if (c.key_file.empty()) return where + ": cert_file is set without key_file";
  if (!names.client_auth_type.empty()) {
    auto mode = ClientAuthByName(names.client_auth_type);
    if (!mode) {
      return where + ".client_auth_type: unknown value " +
             Quoted(names.client_auth_type) +
             " (want NoClientCert, RequestClientCert, RequireAnyClientCert, "
             "VerifyClientCertIfGiven or RequireAndVerifyClientCert)";
    }
    // Set before the client CA checks below, which depend on the final mode.
    c.client_auth = *mode;
  }
  if (Verifies(c.client_auth) && c.client_ca_file.empty()) {
    return where + ".client_ca_file: required with client_auth_type " +
           names.client_auth_type;
  }
  if (c.client_auth == ClientAuth::kNoClientCert && !c.client_ca_file.empty()) {
    return where +
           ".client_ca_file: set, but client_auth_type asks for no "
           "client certificate";
  }
  if (auto f = Version("min_version", names.min_version, c.min_version)) {
    return f;
  }
  if (auto f = Version("max_version", names.max_version, c.max_version)) {
    return f;
  }
  // Defaults take part as well: max_version TLS11 alone gives 0x0302 against the default minimum
  // 0x0303 and is refused. Equal bounds pass and pin a single version.
  if (c.min_version > c.max_version) {
    return where + ": min_version is above max_version";
  }
  // Resolving is not repeatable with a relative folder: "a.pem" under "conf" becomes "conf/a.pem",
  // and a second pass would make it "conf/conf/a.pem". Call this function once per config.
  c.cert_file = Resolve(c.cert_file, base_dir);
  c.key_file = Resolve(c.key_file, base_dir);
  c.client_ca_file = Resolve(c.client_ca_file, base_dir);
  return std::nullopt;
}

}  // namespace tolvaren::platform::tls
