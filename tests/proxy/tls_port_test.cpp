// The relay's TLS port before the handshake: plain HTTP gets a 400 that says
// the port speaks TLS, and a connection that says nothing is closed at the
// head bound, while TLS clients are served as before.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "relay_harness.h"
#include "test_certs.h"
#include "tests/testing/loopback_socket.h"

namespace tolvaren::testing {
namespace {

using platform::tls::testing::ClientContext;
using platform::tls::testing::KeyAndCert;
using platform::tls::testing::TempDir;
using platform::tls::testing::TestCa;

// A raw loopback connection; reads are bounded.
class Socket : public LoopbackSocket {
 public:
  using LoopbackSocket::LoopbackSocket;
  // All bytes until the relay closes; `closed` tells whether it did.
  std::string ReadToClose(bool& closed) {
    std::string in;
    char buf[4096];
    pollfd p{fd(), POLLIN, 0};
    closed = false;
    while (::poll(&p, 1, 10'000) > 0) {
      const ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }
};

class TlsPortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    const KeyAndCert server =
        ca_.Issue("relay.example.org", {"DNS:relay.example.org"});
    dir_.Write("server.key", server.key_pem());
    dir_.Write("server.crt", server.cert_pem());
    Options options = Relay::DefaultOptions();
    options.read_header_timeout = std::chrono::milliseconds(300);
    options.log_level = platform::log::Level::kDebug;
    options.web_config_file = dir_.Write("web.yml",
                                         "tls_server_config:\n"
                                         "  cert_file: server.crt\n"
                                         "  key_file: server.key\n");
    relay_ = std::make_unique<Relay>(options);
  }

  // A TLS round trip of one request; the reply's status line, or empty.
  std::string TlsStatus(std::string_view request) {
    Socket socket(relay_->port());
    auto ctx = ClientContext(ca_);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()),
                                                  &SSL_free);
    SSL_set_fd(ssl.get(), socket.fd());
    SSL_set_tlsext_host_name(ssl.get(), "relay.example.org");
    std::string in;
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) >
            0) {
      char buf[4096];
      int n = 0;
      while (in.find("\r\n") == std::string::npos &&
             (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
    ERR_clear_error();
    return in.substr(0, in.find("\r\n"));
  }

  TestCa ca_{"Tolvaren Test CA"};
  TempDir dir_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(TlsPortTest, PlainHttpGets400SayingThePortSpeaksTls) {
  for (const char* request :
       {"GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n",
        "GET http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n\r\n"}) {
    Socket socket(relay_->port());
    socket.Send(request);
    bool closed = false;
    const std::string reply = socket.ReadToClose(closed);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request")
        << request;
    EXPECT_NE(reply.find("\r\n\r\n400 Bad Request: this port speaks TLS"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(closed) << request;
  }
  EXPECT_TRUE(relay_->log.WaitFor("Plain HTTP on the TLS port"));
  // TLS clients are served as ever.
  EXPECT_EQ(TlsStatus("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n"),
            "HTTP/1.1 200 OK");
}

TEST_F(TlsPortTest, ConnectionThatSaysNothingIsClosedAtTheHeadBound) {
  Socket silent(relay_->port());
  bool closed = false;
  EXPECT_EQ(silent.ReadToClose(closed), "");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tolvaren::testing
