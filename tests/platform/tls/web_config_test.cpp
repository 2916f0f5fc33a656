/*
 * Checks how ParseWebConfig reads the YAML web configuration into TLS settings, response headers
 * and password users, and how LoadWebConfig does the same from a file. Parsing tests pass the text
 * with a base folder, against which relative paths are resolved, so no certificate file has to
 * exist. Valid texts are compared field by field, and faulty ones by a part of the error message.
 * The last test uses a real temporary folder, because there the base folder comes from the file's
 * own location.
 */
#include "platform/tls/web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "test_certs.h"

namespace tolvaren::platform::tls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A valid hash of "secret" at cost 4.
constexpr char kHash[] =
    "$2b$04$HhTwbGCB4F/isI982LJ0aeUj8qaWKasvMINoG9lbJXIS1xf1V9MrK";

// Sets nearly every key away from its default, so a key that was read but not stored would show.
TEST(WebConfigTest, FullFileMapsNamesAndResolvesPaths) {
  auto c = ParseWebConfig(R"(
tls_server_config:
  cert_file: certs/relay.crt
  key_file: /etc/relay.key
  client_auth_type: VerifyClientCertIfGiven
  client_ca_file: ca.crt
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256,
                  TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP384]
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  prometheus: )" + std::string(kHash) +
                              "\n",
                          "/srv/relay");
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(c->tls.has_value());
  const TlsServerConfig& t = *c->tls;
  // A relative path is joined to the base folder given as the second argument; the absolute key
  // path on the next line stays untouched.
  EXPECT_EQ(t.cert_file, "/srv/relay/certs/relay.crt");
  EXPECT_EQ(t.key_file, "/etc/relay.key");
  EXPECT_EQ(t.client_ca_file, "/srv/relay/ca.crt");
  EXPECT_EQ(t.client_auth, ClientAuth::kVerifyClientCertIfGiven);
  EXPECT_EQ(t.min_version, TLS1_3_VERSION);
  EXPECT_EQ(t.max_version, TLS1_3_VERSION);
  // The TLS 1.3 suite is named but not configurable: it is simply dropped.
  EXPECT_THAT(t.cipher_list, ElementsAre("ECDHE-RSA-AES128-GCM-SHA256",
                                         "ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_FALSE(t.prefer_server_cipher_suites);
  // Curve names are translated to OpenSSL's: CurveP384 becomes P-384, while X25519 is the same in
  // both.
  EXPECT_THAT(t.groups, ElementsAre("X25519", "P-384"));
  // ElementsAre also compares order, so headers must come out in the order of the file.
  EXPECT_THAT(c->headers, ElementsAre(Pair("X-Frame-Options", "deny"),
                                      Pair("Strict-Transport-Security",
                                           "max-age=31536000")));
  EXPECT_THAT(c->basic_auth_users, ElementsAre(Pair("prometheus", kHash)));
}

TEST(WebConfigTest, DefaultsAndNoTls) {
  // An absent, empty or null TLS section all mean plain serving, not an error. The TLS settings
  // are then absent as a whole, which is different from a section holding defaults.
  for (const char* text :
       {"", "tls_server_config:\n", "tls_server_config: {}\n",
        "basic_auth_users: {}\n"}) {
    auto c = ParseWebConfig(text, "/");
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message;
    EXPECT_FALSE(c->tls.has_value()) << text;
  }
  // The smallest section that turns TLS on; all checks below are on values it does not mention.
  auto c =
      ParseWebConfig("tls_server_config: {cert_file: a, key_file: b}", "/d");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->tls->client_auth, ClientAuth::kNoClientCert);
  EXPECT_EQ(c->tls->min_version, TLS1_2_VERSION);
  EXPECT_EQ(c->tls->max_version, TLS1_3_VERSION);
  EXPECT_TRUE(c->tls->prefer_server_cipher_suites);
  EXPECT_TRUE(c->tls->cipher_list.empty());
}

TEST(WebConfigTest, AllClientAuthModes) {
  // The names are matched as written here, and each has to give its own mode, so two swapped names
  // would be found.
  const std::pair<const char*, ClientAuth> modes[] = {
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  for (const auto& [name, mode] : modes) {
    // The braces are left open so that the CA key can still be added; the closing one follows in
    // the call.
    std::string text =
        "tls_server_config: {cert_file: a, key_file: b, "
        "client_auth_type: " +
        std::string(name);
    // The CA file depends on the mode: it is refused with NoClientCert and required by the modes
    // that verify, so it is added for all but the first.
    if (mode != ClientAuth::kNoClientCert) text += ", client_ca_file: ca";
    auto c = ParseWebConfig(text + "}", "/");
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().message;
    EXPECT_EQ(c->tls->client_auth, mode) << name;
  }
}

TEST(WebConfigTest, ErrorsNameTheKey) {
  // A valid section to which most TLS rows add one line, which makes that line the only fault.
  // Adding a second cert_file, for instance, gives the duplicate key error.
  const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
  // The cost row is built from kHash: skipping its first 7 characters, "$2b$04$", and putting
  // "$2b$17$" in front leaves a well-formed hash whose only fault is a cost above 16.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"tls_server_config: [", "bad YAML"},
      {"- a\n- b\n", "top level: want a mapping"},
      {"tls_config: {}\n", "unknown key \"tls_config\""},
      {tls + "  cert_flie: c\n",
       "tls_server_config: unknown key \"cert_flie\""},
      {tls + "  cert_file: c\n", "key \"cert_file\" given twice"},
      {"tls_server_config: {key_file: b}", "key_file is set without cert_file"},
      {"tls_server_config: {cert_file: a}",
       "cert_file is set without key_file"},
      {"tls_server_config: {min_version: TLS12}",
       "cert_file and key_file are required"},
      {tls + "  client_auth_type: RequireClientCert\n",
       "client_auth_type: unknown value \"RequireClientCert\""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "client_ca_file: required with client_auth_type "
       "RequireAndVerifyClientCert"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "client_ca_file: required"},
      {tls + "  client_ca_file: ca\n",
       "client_ca_file: set, but client_auth_type asks for no client"},
      {tls + "  min_version: TLS1.2\n",
       "min_version: unknown value \"TLS1.2\""},
      {tls + "  max_version: SSL30\n", "max_version: unknown value"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version is above max_version"},
      {tls + "  cipher_suites: [TLS_FOO]\n",
       "unknown cipher suite \"TLS_FOO\""},
      {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "\"TLS_RSA_WITH_RC4_128_SHA\" is not supported"},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "cipher_suites: want a list"},
      {tls + "  curve_preferences: [P256]\n", "unknown curve \"P256\""},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "prefer_server_cipher_suites: want true or false"},
      {"tls_server_config: {cert_file: [a], key_file: b}",
       "tls_server_config.cert_file: want a text"},
      {tls + "  client_allowed_sans: [a]\n",
       "client_allowed_sans: not supported"},
      {"http_server_config: {http2: true}", "HTTP/2 is not served"},
      {"http_server_config: {http3: false}", "unknown key \"http3\""},
      {"http_server_config: {headers: {Server: x}}",
       "header \"Server\" may not be set"},
      {"http_server_config: {headers: {X-Content-Type-Options: sniff}}",
       "X-Content-Type-Options: value \"sniff\" is not allowed"},
      {"basic_auth_users: {alice: secret}",
       "basic_auth_users.alice: not a bcrypt"},
      {"basic_auth_users: {alice: \"$1$abc$def\"}", "not a bcrypt hash"},
      {"basic_auth_users: {\"a:b\": x}", "may not hold ':'"},
      {"basic_auth_users: {alice: \"" + std::string("$2b$17$") + (kHash + 7) +
           "\"}",
       "basic_auth_users.alice: bcrypt cost 17 is above 16"},
      {"basic_auth_users: [alice]", "basic_auth_users: want a mapping"},
  };
  for (const auto& c : cases) {
    auto r = ParseWebConfig(c.text, "/");
    ASSERT_FALSE(r.ok()) << c.text;
    // Only a part of the message is compared, so the text around it may change, but the key and
    // the offending value in a row must stay.
    EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.text;
  }
}

// Error messages tend to end up in logs, so a rejected password hash must not be quoted in them,
// unlike other bad values, which are.
TEST(WebConfigTest, ErrorsNeverShowTheHash) {
  // Right length and alphabet, cost out of range.
  const std::string bad =
      "$2b$32$HhTwbGCB4F/isI982LJ0aeUj8qaWKasvMINoG9lbJXIS1xf1V9MrK";
  auto r = ParseWebConfig("basic_auth_users:\n  alice: " + bad + "\n", "/");
  ASSERT_FALSE(r.ok());
  // The four characters come right after the cost field, so even a message that quoted just the
  // start of the hash would fail.
  EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("HhTw")));
}

// Goes through the ways a load can fail, from an unreadable path to bad content, and ends with a
// file that loads.
TEST(WebConfigTest, LoadNamesTheFileAndResolvesAgainstItsFolder) {
  testing::TempDir dir;
  auto missing = LoadWebConfig(dir.path() / "none.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, HasSubstr("none.yml: cannot be read"));

  // A folder can exist and still not be a config, so it gets a message of its own instead of the
  // one for a missing file.
  auto folder = LoadWebConfig(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(folder.error().message, HasSubstr("is a folder"));

  const std::string bad = dir.Write("bad.yml", "foo: 1\n");
  auto r = LoadWebConfig(bad);
  ASSERT_FALSE(r.ok());
  // The parser's message is kept and the file's path is put in front of it, here compared in full.
  EXPECT_EQ(r.error().message, "web config " + bad + ": unknown key \"foo\"");

  const std::string good = dir.Write(
      "web.yml", "tls_server_config: {cert_file: r.crt, key_file: r.key}\n");
  auto c = LoadWebConfig(good);
  ASSERT_TRUE(c.ok()) << c.error().message;
  // The result follows the folder of web.yml, not the working directory of the process, so the
  // test passes from wherever it is started.
  EXPECT_EQ(c->tls->cert_file, (dir.path() / "r.crt").string());
}

}  // namespace
}  // namespace tolvaren::platform::tls
