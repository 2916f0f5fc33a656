// The client against the real relay over TLS, in-process: the relay's
// certificate and name are checked, the client's certificate and credentials
// let it in, and nothing secret reaches the client's log.
#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/http_exchange.h"
#include "client/options.h"
#include "client/poller.h"
#include "client/relay_tls.h"
#include "client/tls_context.h"
#include "relay_harness.h"
#include "test_certs.h"
#include "tests/client/test_server.h"
#include "tests/testing/run_until.h"

namespace tolvaren::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::tls::testing::KeyAndCert;
using platform::tls::testing::TempDir;
using platform::tls::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPage = "tolvaren_test_metric 1\n";

std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt),
            nullptr);
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

// The client's poll loop on a thread of its own, its log captured.
class RunningClient {
 public:
  RunningClient(RelayUrl url, ReloadingTlsContext* tls)
      : logger_(platform::log::Format::kLogfmt, platform::log::Level::kInfo,
                [this](std::string_view line) { log.Add(line); }) {
    poller_ = std::make_unique<Poller>(ioc_->get_executor(),
                                       PollerConfig{.relays = {std::move(url)},
                                                    .fqdns = {"localhost"},
                                                    .tls = tls,
                                                    .retry_initial = 50ms,
                                                    .retry_max = 200ms},
                                       logger_);
    asio::co_spawn(asio::make_strand(*ioc_), poller_->Run(), asio::detached);
    thread_ = std::thread([this] { ioc_->run(); });
  }
  ~RunningClient() {
    ioc_->stop();
    thread_.join();
    // The idle connections first, while their I/O services exist; then the
    // suspended loops.
    poller_.reset();
    ioc_.reset();
  }

  RelayTls::Handshakes handshakes() const { return poller_->TlsHandshakes(0); }
  tolvaren::testing::LogCapture log;

 private:
  std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>();
  platform::log::Logger logger_;
  std::unique_ptr<Poller> poller_;
  std::thread thread_;
};

// A relay with a web config, a CA, the relay's certificate (for localhost
// only) and an exporter on 127.0.0.1 that the client scrapes as localhost.
class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  ClientTlsTest()
      : exporter_([](StringRequest, int) -> asio::awaitable<testing::Answer> {
          StringResponse r(http::status::ok, 11);
          r.body() = kPage;
          co_return r;
        }) {
    const KeyAndCert relay = ca_.Issue("localhost", {"DNS:localhost"});
    dir_.Write("relay.key", relay.key_pem());
    dir_.Write("relay.crt", relay.cert_pem());
    ca_file_ = dir_.Write("ca.crt", ca_.self().cert_pem());
    other_ca_file_ = dir_.Write("other-ca.crt", other_ca_.self().cert_pem());
  }

  void StartRelay(const std::string& client_auth) {
    const std::string config = dir_.Write("web.yml",
                                          "tls_server_config:\n"
                                          "  cert_file: relay.crt\n"
                                          "  key_file: relay.key\n"
                                          "  client_auth_type: " +
                                              client_auth +
                                              "\n"
                                              "  client_ca_file: ca.crt\n"
                                              "basic_auth_users:\n"
                                              "  prom: " +
                                              bcrypt("prom-pw") +
                                              "\n"
                                              "  client: " +
                                              bcrypt("client-pw") + "\n");
    const std::string flag = "--web.config.file=" + config;
    const char* argv[] = {"tolvaren-proxy", "--web.listen-address=127.0.0.1:0",
                          flag.c_str()};
    relay_ = std::make_unique<tolvaren::testing::Relay>(
        std::get<tolvaren::Options>(tolvaren::ParseOptions(3, argv)));
  }

  // The client's certificate for `name` as files, named after `file`.
  TlsFiles clientFiles(const std::string& file, const std::string& name,
                       const std::string& ca_file) {
    const KeyAndCert cert = ca_.Issue(name, {"DNS:" + name});
    return {.ca_file = ca_file,
            .cert_file = dir_.Write(file + ".crt", cert.cert_pem()),
            .key_file = dir_.Write(file + ".key", cert.key_pem())};
  }

  std::unique_ptr<ReloadingTlsContext> context(
      TlsFiles files, ReloadingTlsContext::ErrorHook hook = nullptr) {
    auto made = MakeReloadingTlsContext(std::move(files), std::move(hook),
                                        std::chrono::seconds(0));
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  RelayUrl url(const std::string& userinfo, const std::string& host) {
    auto parsed = ParseRelayUrl("https://" + userinfo + host + ":" +
                                std::to_string(relay_->port()) + "/");
    EXPECT_TRUE(parsed.ok());
    return *parsed;
  }

  // A scrape of the exporter as Prometheus sends it through the relay: in
  // absolute form over TLS, with a certificate and basic credentials in
  // Proxy-Authorization.
  // The reply's status and body, or the error.
  std::string scrape() {
    asio::io_context ioc;  // outlives the connection kept in `pool`
    // With a certificate of its own, for the relay that requires one.
    auto prometheus =
        context(clientFiles("prometheus", "prometheus.local", ca_file_));
    RelayTls tls(*prometheus, "localhost");
    ConnectionPool pool(1);
    const std::string target =
        "http://localhost:" + std::to_string(exporter_.port()) + "/metrics";
    const std::string request =
        "GET " + target +
        " HTTP/1.1\r\nHost: localhost:" + std::to_string(exporter_.port()) +
        "\r\nProxy-Authorization: " + BasicAuthorization("prom", "prom-pw") +
        "\r\nX-Prometheus-Scrape-Timeout-Seconds: 5\r\n\r\n";
    const std::array bytes{asio::buffer(request)};
    const std::string port = std::to_string(relay_->port());
    std::string outcome = "no answer";
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto reply = co_await RoundTrip(
              pool, {.host = "localhost",
                     .port = port,
                     .request = bytes,
                     .send_deadline = std::chrono::steady_clock::now() + 5s,
                     .reply_deadline = std::chrono::steady_clock::now() + 8s,
                     .body_limit = 1 << 20,
                     .tls = &tls});
          outcome =
              reply ? std::to_string(reply->result_int()) + " " + reply->body()
                    : reply.error().message;
        },
        asio::detached);
    ioc.run_for(10s);
    return outcome;
  }

  // Whether a scrape is served by a client within a few seconds.
  bool served() {
    std::string last;
    bool ok = tolvaren::testing::Eventually(
        [&] { return (last = scrape()) == std::string("200 ") + kPage; }, 15s);
    if (!ok) ADD_FAILURE() << "last scrape: " << last;
    return ok;
  }

  TestCa ca_{"Tolvaren test CA"};
  TestCa other_ca_{"Another CA"};
  TempDir dir_;
  std::string ca_file_, other_ca_file_;
  testing::TestServer exporter_;
  std::unique_ptr<tolvaren::testing::Relay> relay_;
};

TEST_F(ClientTlsTest, CertificateOrCredentialsGetTheTargetScraped) {
  StartRelay("VerifyClientCertIfGiven");
  {
    // Its certificate alone lets the client in, bound to its name.
    auto tls = context(clientFiles("client", "localhost", ca_file_));
    RunningClient client(url("", "localhost"), tls.get());
    ASSERT_TRUE(served()) << client.log.All();
    // The poll's connection took the full handshake; the push's resumed
    // its session.
    const auto count = client.handshakes();
    EXPECT_GE(count.full, 1u);
    EXPECT_GE(count.resumed, 1u);
  }
  {
    // Where certificates are verified, a password never stands for one.
    auto tls = context({.ca_file = ca_file_});
    RunningClient client(url("client:client-pw@", "localhost"), tls.get());
    ASSERT_TRUE(client.log.WaitFor(
        "relay answered 403: a verified client certificate is needed"))
        << client.log.All();
  }
  // Where none is verified, the password lets the client in.
  StartRelay("RequestClientCert");
  {
    // The password of the URL's user info.
    auto tls = context({.ca_file = ca_file_});
    RunningClient client(url("client:client-pw@", "localhost"), tls.get());
    ASSERT_TRUE(served()) << client.log.All();
  }
  {
    // Or of --proxy.password-file, read as the program reads it.
    const std::string file = dir_.Write("password", "client-pw\n");
    const std::string proxy_url =
        "--proxy-url=" + url("client@", "localhost").text;
    const std::string ca = "--tls.ca-file=" + ca_file_;
    const std::string password = "--proxy.password-file=" + file;
    const char* argv[] = {"tolvaren-client", proxy_url.c_str(), ca.c_str(),
                          password.c_str()};
    auto options = ParseOptions(4, argv, "localhost");
    ASSERT_TRUE(std::holds_alternative<Options>(options))
        << std::get<CommandLineExit>(options).text;
    auto tls = context(std::get<Options>(options).tls_files);
    RunningClient client(std::get<Options>(options).relays[0], tls.get());
    ASSERT_TRUE(served()) << client.log.All();
  }
  {
    // A wrong password is refused, and stays out of the log.
    auto tls = context({.ca_file = ca_file_});
    RunningClient client(url("client:wr0ng-pw@", "localhost"), tls.get());
    ASSERT_TRUE(client.log.WaitFor("relay answered 401")) << client.log.All();
    EXPECT_THAT(client.log.All(), Not(HasSubstr("wr0ng-pw")));
  }
}

TEST_F(ClientTlsTest, RefusalsAreLoggedWithoutSecrets) {
  StartRelay("RequireAndVerifyClientCert");
  const TlsFiles right = clientFiles("right", "localhost", ca_file_);
  const TlsFiles other_name =
      clientFiles("other", "other.example.org", ca_file_);
  TlsFiles wrong_ca = right;
  wrong_ca.ca_file = other_ca_file_;
  struct Case {
    std::string label;
    TlsFiles files;
    std::string host;  // of the relay's URL
    std::string logged;
  };
  const Case cases[] = {
      // The relay refuses a poll for a name the certificate does not carry.
      {"certificate for another name", other_name, "localhost",
       "relay answered 403"},
      // The client refuses a relay it cannot verify, or that shows a
      // certificate for another name.
      {"relay's CA not trusted", wrong_ca, "localhost",
       "certificate verify failed"},
      {"relay's name not on its certificate", right, "127.0.0.1",
       "IP address mismatch"},
  };
  for (const Case& c : cases) {
    auto tls = context(c.files);
    RunningClient client(url("client:t0p-s3cret@", c.host), tls.get());
    ASSERT_TRUE(client.log.WaitFor("Error polling:")) << c.label;
    const std::string log = client.log.All();
    EXPECT_THAT(log, HasSubstr(c.logged)) << c.label;
    EXPECT_THAT(log, HasSubstr("client:xxxxx@")) << c.label;
    // Neither the password nor its base64 form.
    EXPECT_THAT(log, Not(HasSubstr("t0p-s3cret"))) << c.label;
    EXPECT_THAT(log,
                Not(HasSubstr(
                    BasicAuthorization("client", "t0p-s3cret").substr(6, 12))))
        << c.label;
  }
}

TEST_F(ClientTlsTest, ChangedCertificateIsTakenUpWithoutRestart) {
  StartRelay("RequireAndVerifyClientCert");
  // The client starts with a certificate for another name: refused.
  const TlsFiles files = clientFiles("client", "other.example.org", ca_file_);
  std::atomic<int> failed_reloads{0};
  auto tls = context(files, [&](const platform::Error&) { ++failed_reloads; });
  RunningClient client(url("", "localhost"), tls.get());
  ASSERT_TRUE(client.log.WaitFor("relay answered 403")) << client.log.All();

  // Rotated to the right name: neither a kept connection nor a kept session
  // may go on showing the old certificate.
  const KeyAndCert rotated = ca_.Issue("localhost", {"DNS:localhost"});
  dir_.Write("client.key", rotated.key_pem());
  dir_.Write("client.crt", rotated.cert_pem());
  ASSERT_TRUE(served()) << client.log.All();

  // A certificate that does not load is reported once; the old one serves.
  failed_reloads = 0;
  dir_.Write("client.crt", "not a certificate\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(served()) << client.log.All();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(failed_reloads.load(), 1);
}

}  // namespace
}  // namespace tolvaren::client
