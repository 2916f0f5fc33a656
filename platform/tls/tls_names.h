#pragma once

#include <optional>
#include <string_view>

namespace tolvaren::platform::tls {

/// Who must show a certificate and whether it is checked against the client
/// CA, named as in the web config file.
enum class ClientAuth {
  kNoClientCert,                // none asked for
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required, verified when given
  kRequireAndVerifyClientCert,  // required and verified
};

/// Whether a mode checks certificates against the client CA (and so needs one).
bool Verifies(ClientAuth mode);

/// The name tables of the web config file, mapped to what OpenSSL takes.
/// Pure lookups; nullopt for a name the file format does not know.
std::optional<ClientAuth> ClientAuthByName(std::string_view name);
/// The file's name of `mode` ("VerifyClientCertIfGiven").
std::string_view ClientAuthName(ClientAuth mode);
/// "TLS10".."TLS13" to TLS1_VERSION..TLS1_3_VERSION.
std::optional<int> TlsVersionByName(std::string_view name);
/// "CurveP256", "CurveP384", "CurveP521", "X25519" to OpenSSL group names.
std::optional<std::string_view> GroupByCurveName(std::string_view name);

/// A cipher suite of the file (its IANA name, as the Go TLS stack spells it).
struct CipherSuite {
  /// The OpenSSL name of a suite of TLS 1.2 and below; empty for a TLS 1.3
  /// suite, which the file names but cannot configure (all three stay on).
  std::string_view openssl_name;
  /// Known to the file format but not offered here (RC4).
  bool unsupported = false;
};
std::optional<CipherSuite> CipherSuiteByName(std::string_view iana_name);

}  // namespace tolvaren::platform::tls
