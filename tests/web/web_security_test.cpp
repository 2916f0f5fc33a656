// What the relay says at start about the web config it was given, and how
// it names a certificate file it cannot use.
#include "web/web_security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_certs.h"

namespace tolvaren {
namespace {

using platform::tls::testing::KeyAndCert;
using platform::tls::testing::TempDir;
using platform::tls::testing::TestCa;
using ::testing::HasSubstr;

// A valid hash of "secret" at cost 4.
constexpr const char* kHash =
    "$2b$04$HhTwbGCB4F/isI982LJ0aeUj8qaWKasvMINoG9lbJXIS1xf1V9MrK";

// GoogleTest builds a new fixture for each test, so each one has its own CA, directory and issued
// files. The constructor writes the certificate, key and CA file that the configs name; Load puts
// web.yml beside them, which is where the bare file names are expected to be found.
class WebSecurityTest : public ::testing::Test {
 protected:
  WebSecurityTest() {
    const KeyAndCert server = ca_.Issue("relay.example.org", {});
    dir_.Write("server.crt", server.cert_pem());
    dir_.Write("server.key", server.key_pem());
    dir_.Write("ca.crt", ca_.self().cert_pem());
  }

  // The lines logged while loading `text` as the web config, and its error.
  std::string Load(const std::string& text, std::string* error = nullptr) {
    std::string lines;
    // The sink appends through a reference to lines, so lines is declared first and outlives the
    // logger.
    platform::log::Logger logger(
        platform::log::Format::kLogfmt, platform::log::Level::kDebug,
        [&lines](std::string_view line) { lines.append(line); });
    auto loaded = LoadWebSecurity(dir_.Write("web.yml", text), logger);
    // Flushed before lines is returned, because the return value is formed while the logger still
    // exists.
    logger.Flush();
    // An empty string stands for a load that succeeded, which is what the table test compares
    // with.
    if (error != nullptr) *error = loaded ? "" : loaded.error().message;
    return lines;
  }

  TestCa ca_{"Tolvaren Test CA"};
  TempDir dir_;
};

TEST_F(WebSecurityTest, StartLineSaysWhatIsOn) {
  const std::string tls =
      "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  // Both users share one hash, yet the start line must still count them as users=2.
  const std::string users = std::string("basic_auth_users:\n  prom: ") + kHash +
                            "\n  ops: " + kHash + "\n";
  const struct {
    std::string text;
    std::string info;  // the line's fields after msg
    bool warn;
  } cases[] = {
      {"", "tls=off client_auth=none basic_auth=off users=0", true},
      {"# nothing yet\n", "tls=off client_auth=none basic_auth=off users=0",
       true},
      {"basic_auth_users:\n", "tls=off client_auth=none basic_auth=off users=0",
       true},
      {"tls_server_config:\nhttp_server_config:\n  headers:\n"
       "    X-Frame-Options: deny\n",
       "tls=off client_auth=none basic_auth=off users=0", true},
      {tls, "tls=on client_auth=NoClientCert basic_auth=off users=0", false},
      {users, "tls=off client_auth=none basic_auth=on users=2", false},
      {tls +
           "  client_auth_type: VerifyClientCertIfGiven\n"
           "  client_ca_file: ca.crt\n" +
           users,
       "tls=on client_auth=VerifyClientCertIfGiven basic_auth=on users=2",
       false},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::string log = Load(c.text, &error);
    ASSERT_EQ(error, "") << c.text;
    EXPECT_THAT(log, HasSubstr("level=info")) << c.text;
    // The match runs from msg into c.info, so the fields must follow msg directly and in this
    // order.
    EXPECT_THAT(log, HasSubstr("msg=\"TLS and authentication\" " + c.info))
        << c.text;
    // Checked both ways, so an unexpected warning fails as well as a missing one. The table wants
    // it only where TLS and basic auth are both off; users without TLS give none.
    EXPECT_EQ(log.find("level=warn") != std::string::npos, c.warn) << log;
    if (c.warn) {
      EXPECT_THAT(log, HasSubstr("serving without TLS and without "
                                 "authentication"));
    }
  }
}

// Errors name the web config file, the key and the certificate's file, and
// say in words what is wrong.
TEST_F(WebSecurityTest, CertificateErrorsNameTheFileAndTheKey) {
  const std::string config = (dir_.path() / "web.yml").string();
  const std::string missing = (dir_.path() / "missing.crt").string();
  std::string error;
  Load(
      "tls_server_config:\n  cert_file: missing.crt\n  key_file: "
      "server.key\n",
      &error);
  // The config gives a bare name, but the error must show the full path under the directory of
  // web.yml.
  EXPECT_EQ(error, "web config " + config + ": tls_server_config.cert_file " +
                       missing + ": No such file or directory");
  // The two files are swapped: server.key exists and can be read, so the error must be about its
  // content.
  Load(
      "tls_server_config:\n  cert_file: server.key\n  key_file: "
      "server.crt\n",
      &error);
  EXPECT_EQ(error, "web config " + config + ": tls_server_config.cert_file " +
                       (dir_.path() / "server.key").string() +
                       ": holds no PEM certificate");
}

}  // namespace
}  // namespace tolvaren
