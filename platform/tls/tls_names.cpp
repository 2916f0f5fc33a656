/*
 * Translates the names a web config file uses into the constants and strings OpenSSL takes, by
 * scanning small constant tables. The by-name lookups all go through one template, Find, so
 * supporting another name comes down to adding a row to the right table. ClientAuthName walks its
 * table the other way, from value to name. The functions keep no state and need no order of calls.
 */
#include "platform/tls/tls_names.h"

#include <openssl/ssl.h>

#include <utility>

namespace tolvaren::platform::tls {
namespace {

// Names compare exactly, case included: "tls12" does not find "TLS12". The first match wins, so a
// later row with the same key would never be reached. A found string_view points at a string
// literal and stays valid for the life of the program.
template <typename V, std::size_t N>
std::optional<V> Find(const std::pair<std::string_view, V> (&table)[N],
                      std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

constexpr std::pair<std::string_view, ClientAuth> kClientAuth[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

// The OpenSSL constants rise with the version, from 0x0301 for TLS10 to 0x0304 for TLS13;
// FinishTlsServerConfig relies on that when it compares the two bounds as plain integers.
constexpr std::pair<std::string_view, int> kVersions[] = {
    {"TLS10", TLS1_VERSION},
    {"TLS11", TLS1_1_VERSION},
    {"TLS12", TLS1_2_VERSION},
    {"TLS13", TLS1_3_VERSION},
};

constexpr std::pair<std::string_view, std::string_view> kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// An empty OpenSSL name has two meanings, told apart by the flag: AddCipherSuite refuses a row
// with `true`, but accepts one where the flag keeps its default `false` and adds nothing for it.
constexpr std::pair<std::string_view, CipherSuite> kSuites[] = {
    // TLS 1.0 to 1.2.
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", {"DES-CBC3-SHA"}},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", {"AES128-SHA"}},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", {"AES256-SHA"}},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", {"AES128-SHA256"}},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", {"AES128-GCM-SHA256"}},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", {"AES256-GCM-SHA384"}},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", {"ECDHE-ECDSA-AES128-SHA"}},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", {"ECDHE-ECDSA-AES256-SHA"}},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", {"ECDHE-RSA-DES-CBC3-SHA"}},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", {"ECDHE-RSA-AES128-SHA"}},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", {"ECDHE-RSA-AES256-SHA"}},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", {"ECDHE-ECDSA-AES128-SHA256"}},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", {"ECDHE-RSA-AES128-SHA256"}},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {"ECDHE-RSA-AES128-GCM-SHA256"}},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
     {"ECDHE-ECDSA-AES128-GCM-SHA256"}},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", {"ECDHE-RSA-AES256-GCM-SHA384"}},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
     {"ECDHE-ECDSA-AES256-GCM-SHA384"}},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
     {"ECDHE-RSA-CHACHA20-POLY1305"}},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
     {"ECDHE-ECDSA-CHACHA20-POLY1305"}},
    // Older spellings the Go stack still accepts.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", {"ECDHE-RSA-CHACHA20-POLY1305"}},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",
     {"ECDHE-ECDSA-CHACHA20-POLY1305"}},
    // RC4 is gone from OpenSSL 3's default provider.
    {"TLS_RSA_WITH_RC4_128_SHA", {"", true}},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", {"", true}},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", {"", true}},
    // TLS 1.3: always on, as in the Go stack.
    {"TLS_AES_128_GCM_SHA256", {""}},
    {"TLS_AES_256_GCM_SHA384", {""}},
    {"TLS_CHACHA20_POLY1305_SHA256", {""}},
};

}  // namespace

bool Verifies(ClientAuth mode) {
  return mode == ClientAuth::kVerifyClientCertIfGiven ||
         mode == ClientAuth::kRequireAndVerifyClientCert;
}

std::optional<ClientAuth> ClientAuthByName(std::string_view name) {
  return Find(kClientAuth, name);
}

std::string_view ClientAuthName(ClientAuth mode) {
  for (const auto& [name, value] : kClientAuth) {
    if (value == mode) return name;
  }
  // Reached only by a value without a row in kClientAuth; a new enumerator needs a row there, or
  // its name comes out empty.
  return {};
}

std::optional<int> TlsVersionByName(std::string_view name) {
  return Find(kVersions, name);
}

std::optional<std::string_view> GroupByCurveName(std::string_view name) {
  return Find(kCurves, name);
}

// A suite that is known but not offered is still found, so a caller must check `unsupported` as
// well as the optional.
std::optional<CipherSuite> CipherSuiteByName(std::string_view iana_name) {
  return Find(kSuites, iana_name);
}

}  // namespace tolvaren::platform::tls
