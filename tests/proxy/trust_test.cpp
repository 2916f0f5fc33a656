// The relay over TLS, in-process: client certificates bind polls and pushes
// to the names they carry, and Basic credentials are asked where the web
// config says.
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/tls/tls_names.h"
#include "protocol/fields.h"
#include "relay_harness.h"
#include "test_certs.h"
#include "tests/proxy/coordinator_peer.h"
#include "tests/testing/run_until.h"
#include "web/auth_replies.h"

namespace tolvaren {
namespace {

using platform::tls::testing::ClientContext;
using platform::tls::testing::KeyAndCert;
using platform::tls::testing::TempDir;
using platform::tls::testing::TestCa;
namespace asio = boost::asio;
using testing::HeaderOf;
using testing::Post;

// A blocking TLS client connection to the relay; answers come back raw.
class TlsConn {
 public:
  TlsConn(unsigned short port, const TestCa& ca,
          const KeyAndCert* cert = nullptr, SSL_SESSION* resume = nullptr)
      : socket_(ioc_), ctx_(ClientContext(ca, cert)) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // A relay that never answers fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    SSL_set_tlsext_host_name(ssl_.get(), "relay.example.org");
    if (resume != nullptr) SSL_set_session(ssl_.get(), resume);
    handshake_ok_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }

  bool handshake_ok() const { return handshake_ok_; }
  bool resumed() const { return SSL_session_reused(ssl_.get()) == 1; }
  std::shared_ptr<SSL_SESSION> session() const {
    return {SSL_get1_session(ssl_.get()), &SSL_SESSION_free};
  }
  // The common name of the certificate the relay showed.
  std::string server_cn() const {
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (cert == nullptr) return {};
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                              sizeof cn);
    return cn;
  }
  // Ends the connection as a well-behaved client does.
  void Close() {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // The whole reply to `raw` (head and a Content-Length body), or empty when
  // the connection failed first.
  std::string RoundTrip(std::string_view raw) {
    Send(raw);
    return Read();
  }
  void Send(std::string_view raw) {
    SSL_write(ssl_.get(), raw.data(), static_cast<int>(raw.size()));
    ERR_clear_error();
  }
  // Each part as a record of its own, all in one segment, so that the relay
  // reads them with one read.
  void SendRecordsTogether(std::initializer_list<std::string_view> parts) {
    int on = 1;
    const int fd = socket_.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    for (std::string_view part : parts) Send(part);
    on = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  std::string Read() {
    std::string in;
    char buf[16384];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string length = HeaderOf(in, "Content-Length");
        const std::size_t body = length.empty() ? 0 : std::stoul(length);
        if (in.size() >= head_end + 4 + body) return in;
      }
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      ERR_clear_error();
      if (n <= 0) return {};
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  bool handshake_ok_ = false;
};

std::string StatusOf(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

std::string BodyOf(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// A bcrypt hash of `password` at the lowest cost, for quick tests.
std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt),
            nullptr);
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

// A relay with its own CA, server certificate and web config.
class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenSSL writes with write(2): a peer gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
  }

  void StartRelay(
      const std::string& client_auth, const std::string& extra = "",
      std::chrono::nanoseconds head_timeout = std::chrono::minutes(1)) {
    const KeyAndCert server =
        ca_.Issue("relay.example.org", {"DNS:relay.example.org"});
    dir_.Write("server.key", server.key_pem());
    dir_.Write("server.crt", server.cert_pem());
    dir_.Write("ca.crt", ca_.self().cert_pem());
    const std::string config = dir_.Write("web.yml",
                                          "tls_server_config:\n"
                                          "  cert_file: server.crt\n"
                                          "  key_file: server.key\n"
                                          "  client_auth_type: " +
                                              client_auth +
                                              "\n"
                                              "  client_ca_file: ca.crt\n" +
                                              extra);
    Options options = testing::Relay::DefaultOptions();
    options.read_header_timeout = head_timeout;
    options.web_config_file = config;
    relay_ = std::make_unique<testing::Relay>(options);
  }

  TlsConn Connect(const KeyAndCert* cert = nullptr) {
    return TlsConn(relay_->port(), ca_, cert);
  }

  // Waits (bounded) until `fqdn` is registered: its poll is on its way to
  // wait, and anything refused later cannot have come first.
  void WaitKnown(const std::string& fqdn) {
    EXPECT_TRUE(tolvaren::testing::Eventually([&] {
      const auto known = Known();
      return std::find(known.begin(), known.end(), fqdn) != known.end();
    })) << fqdn
        << " never registered";
  }

  std::vector<std::string> Known() {
    auto fqdns = relay_->coordinator().KnownClients();
    std::sort(fqdns.begin(), fqdns.end());
    return fqdns;
  }

  TestCa ca_{"Tolvaren Test CA"};
  TempDir dir_;
  std::unique_ptr<testing::Relay> relay_;
};

constexpr std::string_view kScrape =
    "GET http://a.example.org:9100/metrics HTTP/1.1\r\n"
    "Host: a.example.org:9100\r\n\r\n";

TEST_F(TrustTest, CertificatesBindPollsAndPushesToTheirNames) {
  StartRelay("RequireAndVerifyClientCert");
  const KeyAndCert right = ca_.Issue("a", {"DNS:A.example.org"});
  const KeyAndCert other = ca_.Issue("b.example.org", {"DNS:*.other.org"});
  const KeyAndCert prom = ca_.Issue("prometheus", {"DNS:prometheus.local"});

  // Without a certificate nothing is answered: neither a poll nor a scrape.
  for (const std::string& raw :
       {Post("/poll", "a.example.org"), std::string(kScrape)}) {
    TlsConn bare = Connect();
    EXPECT_EQ(bare.RoundTrip(raw), "");
  }

  // The right client waits first; the other's poll for its FQDN is refused
  // and neither registers nor displaces anything.
  TlsConn a = Connect(&right);
  ASSERT_TRUE(a.handshake_ok());
  a.Send(Post("/poll", "a.example.org"));
  ASSERT_TRUE(tolvaren::testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay_->coordinator(),
                                         "a.example.org") == 1;
  }));
  TlsConn b = Connect(&other);
  for (const char* fqdn : {"a.example.org", "x.y.other.org"}) {
    const std::string refused = b.RoundTrip(Post("/poll", fqdn));
    EXPECT_EQ(StatusOf(refused), "HTTP/1.1 403 Forbidden") << fqdn;
    EXPECT_EQ(BodyOf(refused), ForbiddenFqdnText(fqdn) + "\n");
  }
  const std::string log = relay_->log.All();
  const auto warn = log.find("level=warn ");
  ASSERT_NE(warn, std::string::npos) << log;
  const std::string line = log.substr(warn, log.find('\n', warn) - warn);
  for (const char* part : {"msg=\"Client certificate does not name the FQDN\"",
                           "CN=b.example.org", "fqdn=a.example.org"}) {
    EXPECT_NE(line.find(part), std::string::npos) << line;
  }
  EXPECT_EQ(Known(), std::vector<std::string>{"a.example.org"});

  // Prometheus's scrape (bound to no name) reaches the right client's poll.
  auto scraped = std::async(std::launch::async, [&] {
    TlsConn p = Connect(&prom);
    return p.RoundTrip(kScrape);
  });
  const std::string poll = a.Read();
  ASSERT_EQ(StatusOf(poll), "HTTP/1.1 200 OK") << poll;
  const std::string id = HeaderOf(BodyOf(poll), protocol::kScrapeIdField);
  ASSERT_FALSE(id.empty()) << poll;

  // Only the right client may answer it.
  const std::string pushed = "HTTP/1.1 200 OK\r\n" +
                             std::string(protocol::kScrapeIdField) + ": " + id +
                             "\r\nContent-Length: 3\r\n\r\nok\n";
  EXPECT_EQ(StatusOf(b.RoundTrip(Post("/push", pushed))),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusOf(a.RoundTrip(Post("/push", pushed))), "HTTP/1.1 200 OK");
  const std::string reply = scraped.get();
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(BodyOf(reply), "ok\n");
}

TEST_F(TrustTest, CredentialsAreAskedInTheirOwnField) {
  const std::string hash = Bcrypt("s3cret");
  StartRelay("VerifyClientCertIfGiven",
             "basic_auth_users:\n  prom: " + hash +
                 "\nhttp_server_config:\n  headers:\n"
                 "    X-Frame-Options: deny\n");
  const std::string good = "Basic cHJvbTpzM2NyZXQ=";  // prom:s3cret
  const std::string bad = "Basic cHJvbTp3cm9uZw==";   // prom:wrong
  const std::string clients = "GET /clients HTTP/1.1\r\nHost: relay\r\n";
  const std::string scrape =
      "GET http://nobody.example.org/metrics HTTP/1.1\r\n"
      "Host: nobody.example.org\r\nX-Prometheus-Scrape-Timeout-Seconds: "
      "0.2\r\n";
  const std::string challenge = "Basic realm=\"tolvaren\", charset=\"UTF-8\"";
  const struct {
    const char* name;
    std::string request;
    std::string status;
    std::string challenge_field;  // empty: none expected
  } cases[] = {
      {"path, none", clients + "\r\n", "401 Unauthorized", "Www-Authenticate"},
      {"path, wrong password", clients + "Authorization: " + bad + "\r\n\r\n",
       "401 Unauthorized", "Www-Authenticate"},
      {"path, other scheme", clients + "Authorization: Bearer x\r\n\r\n",
       "401 Unauthorized", "Www-Authenticate"},
      {"path, proxy field",
       clients + "Proxy-Authorization: " + good + "\r\n\r\n",
       "401 Unauthorized", "Www-Authenticate"},
      {"path, twice",
       clients + "Authorization: " + good + "\r\nAuthorization: " + good +
           "\r\n\r\n",
       "401 Unauthorized", "Www-Authenticate"},
      {"path, good", clients + "Authorization: " + good + "\r\n\r\n", "200 OK",
       ""},
      {"path, good again (cached)",
       clients + "Authorization: " + good + "\r\n\r\n", "200 OK", ""},
      {"proxy, none", scrape + "\r\n", "407 Proxy Authentication Required",
       "Proxy-Authenticate"},
      {"proxy, target's field only",
       scrape + "Authorization: " + good + "\r\n\r\n",
       "407 Proxy Authentication Required", "Proxy-Authenticate"},
      {"proxy, wrong password",
       scrape + "Proxy-Authorization: " + bad + "\r\n\r\n",
       "407 Proxy Authentication Required", "Proxy-Authenticate"},
      // Let in: no client waits, so the scrape times out.
      {"proxy, good", scrape + "Proxy-Authorization: " + good + "\r\n\r\n",
       "500 Internal Server Error", ""},
  };
  TlsConn conn = Connect();
  for (const auto& c : cases) {
    const std::string reply = conn.RoundTrip(c.request);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 " + c.status) << c.name;
    if (!c.challenge_field.empty()) {
      EXPECT_EQ(HeaderOf(reply, c.challenge_field), challenge) << c.name;
    }
    EXPECT_EQ(HeaderOf(reply, "X-Frame-Options"), "deny") << c.name;
  }
  EXPECT_EQ(relay_->log.All().find("s3cret"), std::string::npos);
  EXPECT_EQ(relay_->log.All().find("cHJvbTpzM2NyZXQ"), std::string::npos);

  // A verified certificate stands for credentials.
  const KeyAndCert prom = ca_.Issue("prometheus", {"DNS:prometheus.local"});
  TlsConn with_cert = Connect(&prom);
  EXPECT_EQ(StatusOf(with_cert.RoundTrip(clients + "\r\n")), "HTTP/1.1 200 OK");
}

// Where certificates are verified, a password lets Prometheus scrape but
// never makes a client: a poll or push without a certificate neither
// registers, nor displaces the certified client, nor answers its scrape.
TEST_F(TrustTest, PasswordsNeverStandForACertificate) {
  StartRelay("VerifyClientCertIfGiven",
             "basic_auth_users:\n  prom: " + Bcrypt("s3cret") + "\n");
  const KeyAndCert host_a = ca_.Issue("", {"DNS:a.example.org"});
  TlsConn a = Connect(&host_a);
  a.Send(Post("/poll", "a.example.org"));
  WaitKnown("a.example.org");

  const std::string good = "Authorization: Basic cHJvbTpzM2NyZXQ=\r\n";
  const std::string bad = "Authorization: Basic cHJvbTp3cm9uZw==\r\n";
  const std::string page = "HTTP/1.1 200 OK\r\n" +
                           std::string(protocol::kScrapeIdField) +
                           ": 1\r\nContent-Length: 7\r\n\r\nforged\n";
  TlsConn bare = Connect();
  for (const std::string& creds : {good, bad, std::string()}) {
    for (const std::string& raw :
         {Post("/poll", "a.example.org", creds),
          Post("/poll", "b.example.org", creds), Post("/push", page, creds)}) {
      const std::string reply = bare.RoundTrip(raw);
      EXPECT_EQ(StatusOf(reply), "HTTP/1.1 403 Forbidden") << raw;
      EXPECT_EQ(BodyOf(reply), std::string(kCertificateNeededText) + "\n");
    }
  }
  EXPECT_EQ(Known(), std::vector<std::string>{"a.example.org"});
  const std::string log = relay_->log.All();
  EXPECT_NE(log.find("level=warn"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"" + std::string(kCertificateNeededMsg) +
                     "\" path=/poll remote=127.0.0.1:"),
            std::string::npos)
      << log;

  // Prometheus by password still scrapes, and the scrape reaches host-a.
  auto scraped = std::async(std::launch::async, [&] {
    TlsConn p = Connect();
    return p.RoundTrip(
        "GET http://a.example.org:9100/metrics HTTP/1.1\r\n"
        "Host: a.example.org:9100\r\n"
        "Proxy-Authorization: Basic cHJvbTpzM2NyZXQ=\r\n\r\n");
  });
  const std::string poll = a.Read();
  ASSERT_EQ(StatusOf(poll), "HTTP/1.1 200 OK") << poll;
  const std::string id = HeaderOf(BodyOf(poll), protocol::kScrapeIdField);
  const std::string pushed = "HTTP/1.1 200 OK\r\n" +
                             std::string(protocol::kScrapeIdField) + ": " + id +
                             "\r\nContent-Length: 3\r\n\r\nok\n";
  EXPECT_EQ(StatusOf(bare.RoundTrip(Post("/push", pushed, good))),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusOf(a.RoundTrip(Post("/push", pushed))), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(scraped.get()), "ok\n");
}

// Who may poll without a certificate, by mode: only where no client CA
// verifies anyone do credentials (or the handshake alone) make a client.
TEST_F(TrustTest, WhoMayPollWithoutACertificate) {
  const struct {
    const char* mode;
    bool users;
    const char* status;  // of a certificate-less poll with good credentials
  } cases[] = {
      {"VerifyClientCertIfGiven", true, "403 Forbidden"},
      {"VerifyClientCertIfGiven", false, "403 Forbidden"},
      {"RequestClientCert", true, "200 OK"},
      {"RequestClientCert", false, "200 OK"},
  };
  const std::string hash = Bcrypt("s3cret");
  for (const auto& c : cases) {
    relay_.reset();
    StartRelay(c.mode, c.users ? "basic_auth_users:\n  prom: " + hash + "\n"
                               : std::string());
    TlsConn bare = Connect();
    bare.Send(Post("/poll", "any.example.org",
                   "Authorization: Basic cHJvbTpzM2NyZXQ=\r\n"));
    if (std::string(c.status) == "200 OK") {
      WaitKnown("any.example.org");
      // A scrape hands the waiting poll its request.
      auto scraped = std::async(std::launch::async, [&] {
        TlsConn p = Connect();
        return p.RoundTrip(
            "GET http://any.example.org/ HTTP/1.1\r\nHost: any.example.org\r\n"
            "Proxy-Authorization: Basic cHJvbTpzM2NyZXQ=\r\n"
            "X-Prometheus-Scrape-Timeout-Seconds: 0.5\r\n\r\n");
      });
      EXPECT_EQ(StatusOf(bare.Read()), "HTTP/1.1 200 OK") << c.mode;
      scraped.get();
    } else {
      EXPECT_EQ(StatusOf(bare.Read()), std::string("HTTP/1.1 ") + c.status)
          << c.mode << " users " << c.users;
      EXPECT_TRUE(Known().empty()) << c.mode;
    }
  }
}

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  return out;
}

// Wrong passwords from 127.0.0.1 on many connections at once, until it
// ends; counts the replies of each kind.
class WrongPasswordFlood {
 public:
  WrongPasswordFlood(unsigned short port, int connections) {
    for (int i = 0; i < connections; ++i) {
      asio::co_spawn(ioc_, Loop(port), asio::detached);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WrongPasswordFlood() {
    stop_ = true;
    thread_.join();
  }
  int refused() const { return refused_; }
  int failed() const { return failed_; }

 private:
  asio::awaitable<void> Loop(unsigned short port) {
    namespace http = boost::beast::http;
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    while (!stop_) {
      asio::ip::tcp::socket socket(ioc_);
      auto [ec] = co_await socket.async_connect(
          {asio::ip::make_address("127.0.0.1"), port}, tuple);
      boost::beast::flat_buffer buffer;
      while (!ec && !stop_) {
        // A new wrong password each time: the same one would share a check.
        const std::string request =
            "GET /clients HTTP/1.1\r\nHost: relay\r\nAuthorization: Basic " +
            Base64("prom:wrong" + std::to_string(++sent_)) + "\r\n\r\n";
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket, asio::buffer(request), tuple);
        http::response<http::string_body> reply;
        if (!ec) {
          std::tie(ec, std::ignore) =
              co_await http::async_read(socket, buffer, reply, tuple);
        }
        if (ec) break;
        (reply.result_int() == 503 ? refused_ : failed_)++;
        if (!reply.keep_alive()) break;
      }
    }
  }

  asio::io_context ioc_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0}, failed_{0};
  int sent_ = 0;
  std::thread thread_;
};

// A flood of wrong passwords from one address, well past what it may have
// waiting, keeps no one else out: a valid password never seen before, from
// another address, is let in at its first try while the flood goes on.
TEST_F(TrustTest, WrongPasswordFloodLocksNoOneOut) {
  Options options = testing::Relay::DefaultOptions();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 6, nullptr, 0, salt, sizeof salt),
            nullptr);
  crypt_data data{};
  options.web_config_file = dir_.Write(
      "web.yml", "basic_auth_users:\n  prom: " +
                     std::string(crypt_r("s3cret", salt, &data)) + "\n");
  relay_ = std::make_unique<testing::Relay>(options);

  WrongPasswordFlood flood(relay_->port(), 80);
  // The flood is past its share when some of it is refused.
  ASSERT_TRUE(
      tolvaren::testing::Eventually([&] { return flood.refused() > 0; }));

  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address("127.0.0.2"), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), relay_->port()});
  asio::write(socket, asio::buffer(std::string_view(
                          "GET /clients HTTP/1.1\r\nHost: relay\r\n"
                          "Authorization: Basic cHJvbTpzM2NyZXQ=\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> reply;
  boost::beast::http::read(socket, buffer, reply);
  EXPECT_EQ(reply.result_int(), 200) << reply.body();
  const int refused = flood.refused();
  // Still flooding: the answer came in the middle of it.
  EXPECT_TRUE(
      tolvaren::testing::Eventually([&] { return flood.refused() > refused; }));
  EXPECT_GT(flood.failed(), 0);
}

TEST_F(TrustTest, ProxyAuthorizationStopsAtTheRelay) {
  StartRelay("VerifyClientCertIfGiven",
             "basic_auth_users:\n  prom: " + Bcrypt("s3cret") + "\n");
  const KeyAndCert client = ca_.Issue("", {"DNS:a.example.org"});
  TlsConn a = Connect(&client);
  a.Send(Post("/poll", "a.example.org"));
  ASSERT_TRUE(tolvaren::testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay_->coordinator(),
                                         "a.example.org") == 1;
  }));

  auto scraped = std::async(std::launch::async, [&] {
    TlsConn p = Connect();
    return p.RoundTrip(
        "GET http://a.example.org:9100/metrics HTTP/1.1\r\n"
        "Host: a.example.org:9100\r\n"
        "Proxy-Authorization: Basic cHJvbTpzM2NyZXQ=\r\n"
        "Authorization: Bearer SECRET\r\n\r\n");
  });
  const std::string poll = BodyOf(a.Read());
  EXPECT_EQ(HeaderOf(poll, "Authorization"), "Bearer SECRET") << poll;
  EXPECT_EQ(poll.find("Proxy-Authorization"), std::string::npos) << poll;
  const std::string id = HeaderOf(poll, protocol::kScrapeIdField);
  const std::string pushed = "HTTP/1.1 200 OK\r\n" +
                             std::string(protocol::kScrapeIdField) + ": " + id +
                             "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(StatusOf(a.RoundTrip(Post("/push", pushed))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusOf(scraped.get()), "HTTP/1.1 200 OK");
}

TEST_F(TrustTest, ConnectionsResumeAndCertificatesRotate) {
  StartRelay("RequestClientCert");
  const std::string clients = "GET /clients HTTP/1.1\r\nHost: relay\r\n\r\n";
  std::shared_ptr<SSL_SESSION> session;
  {
    TlsConn first = Connect();
    // Keep-alive: many requests on one handshake.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(StatusOf(first.RoundTrip(clients)), "HTTP/1.1 200 OK");
    }
    session = first.session();
    first.Close();
  }
  TlsConn again(relay_->port(), ca_, nullptr, session.get());
  EXPECT_TRUE(again.resumed());
  EXPECT_EQ(StatusOf(again.RoundTrip(clients)), "HTTP/1.1 200 OK");
  EXPECT_EQ(again.server_cn(), "relay.example.org");

  // A certificate that does not load is logged, and the old one serves on.
  dir_.Write("server.crt", "not a certificate\n");
  // (The files are looked at once a second, as connections arrive.)
  EXPECT_TRUE(tolvaren::testing::Eventually([&] {
    TlsConn probe = Connect();
    EXPECT_EQ(probe.server_cn(), "relay.example.org");
    return relay_->log.WaitFor("msg=\"Reloading the TLS certificate failed",
                               std::chrono::seconds(0));
  })) << relay_->log.All();
  EXPECT_NE(relay_->log.All().find("err=\"web config " +
                                   (dir_.path() / "web.yml").string() +
                                   ": tls_server_config.cert_file " +
                                   (dir_.path() / "server.crt").string() +
                                   ": is not PEM (no -----BEGIN line)\""),
            std::string::npos)
      << relay_->log.All();

  // A new key and certificate are taken up without a restart.
  const KeyAndCert rotated =
      ca_.Issue("rotated.example.org", {"DNS:relay.example.org"});
  dir_.Write("server.key", rotated.key_pem());
  dir_.Write("server.crt", rotated.cert_pem());
  EXPECT_TRUE(tolvaren::testing::Eventually([&] {
    TlsConn probe = Connect();
    return probe.server_cn() == "rotated.example.org";
  }));
}

// The relay reads ahead of the record it needs: records that arrived with
// it wait in OpenSSL's buffer, where waiting for the socket would never find
// them.
TEST_F(TrustTest, RecordsThatArriveTogetherAreAllServed) {
  StartRelay("RequestClientCert");
  TlsConn conn = Connect();
  ASSERT_TRUE(conn.handshake_ok());
  conn.SendRecordsTogether({"GET /clients HTTP/1.1\r\n", "Host: relay\r\n\r\n",
                            "GET /clients HTTP/1.1\r\nHost: relay\r\n\r\n"
                            "GET /nowhere HTTP/1.1\r\nHost: relay\r\n\r\n"});
  EXPECT_EQ(StatusOf(conn.Read()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusOf(conn.Read()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusOf(conn.Read()), "HTTP/1.1 404 Not Found");
}

TEST_F(TrustTest, SilentPeerIsClosedAfterTheHeadTimeout) {
  StartRelay("RequestClientCert", "", std::chrono::milliseconds(200));
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), relay_->port()});
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
               sizeof limit);
  char byte;
  // No handshake ever starts: the relay closes without a word.
  EXPECT_EQ(::recv(socket.native_handle(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace tolvaren
