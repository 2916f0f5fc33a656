/*
 * Runs TlsSession, ServerHandshake and WriteAll over real loopback sockets. The server end is a
 * coroutine that Serve runs on the test's own thread until the connection is done, noting each
 * stage in a Served. The client end is either a blocking OpenSSL client on a second thread or a
 * bare socket that never speaks TLS. One test follows a request and a large reply through to an
 * orderly close; the other checks how handshakes fail.
 */
#include "platform/tls/tls_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "platform/tls/peer_identity.h"
#include "platform/tls/server_context.h"
#include "test_certs.h"

namespace tolvaren::platform::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What the server end saw of one connection.
struct Served {
  // Fields keep their defaults when the connection ends before their stage. A clear write error
  // therefore proves a sent reply only together with a complete request.
  error_code handshake;
  std::string request;
  std::optional<PeerIdentity> peer;
  error_code write;
};

class TlsSessionTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Connect() reads back from the acceptor. One
  // CA issues both certificates, so each end trusts the other through it.
  TlsSessionTest()
      : ca_("CA"),
        relay_(ca_.Issue("relay", {"DNS:relay"})),
        client_(ca_.Issue("", {"DNS:a.example.org"})),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    TlsServerConfig c;
    c.cert_file = dir_.Write("relay.crt", relay_.cert_pem());
    c.key_file = dir_.Write("relay.key", relay_.key_pem());
    c.client_auth = ClientAuth::kRequireAndVerifyClientCert;
    c.client_ca_file = dir_.Write("ca.crt", ca_.self().cert_pem());
    auto built = BuildServerContext(c);
    EXPECT_TRUE(built.ok()) << built.error().message;
    context_ = *built;
  }

  // Accepts one connection, reads a line, answers with `reply`.
  Served Serve(std::chrono::milliseconds limit, const std::string& reply) {
    Served out;
    // The coroutine refers to locals of Serve by reference. They outlive it because io_.run()
    // below returns only once the coroutine has finished.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket =
              co_await acceptor_.async_accept(asio::use_awaitable);
          TlsSession tls(socket, context_);
          out.handshake = co_await ServerHandshake(socket, tls, limit);
          if (out.handshake) co_return;
          out.peer = VerifiedPeerIdentity(tls.native_handle());
          char buf[64];
          while (out.request.find('\n') == std::string::npos) {
            auto step = tls.ReadSome(buf);
            if (step.error) co_return;
            // Bytes are taken before want is looked at, as one step may bring both data and a wish
            // to wait.
            out.request.append(buf, step.bytes);
            if (step.want != TlsSession::Want::kNothing && !tls.HasPending()) {
              // as_tuple hands back a failed wait as a value instead of throwing. The value is
              // dropped, and the loop goes on to the next ReadSome.
              co_await socket.async_wait(tcp::socket::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
            }
          }
          out.write = co_await WriteAll(socket, tls, reply);
          tls.Shutdown();
        },
        [](std::exception_ptr e) {
          // Rethrown here, an exception from the coroutine leaves through io_.run() and reaches
          // the test that called Serve.
          if (e) std::rethrow_exception(e);
        });
    // Running out of work leaves the context stopped, so a second Serve in the same test needs
    // io_.restart() first.
    io_.run();
    return out;
  }

  // The acceptor listens from the constructor on, so the kernel completes this connect before
  // anyone accepts. That lets a test connect first and call Serve afterwards on the same thread.
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acceptor_.local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    return fd;
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::KeyAndCert relay_, client_;
  std::shared_ptr<asio::ssl::context> context_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

TEST_F(TlsSessionTest, ServesARequestAndClosesCleanly) {
  const std::string reply(1 << 20, 'x');  // more than the socket takes at once
  std::string received;
  bool clean_close = false;
  // The client's calls block, so it needs a thread of its own while Serve runs the server end
  // here.
  std::thread client([&] {
    auto ctx = testing::ClientContext(ca_, &client_);
    SSL* ssl = SSL_new(ctx.get());
    const int fd = Connect();
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, "hello\n", 6) == 6) {
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) received.append(buf, n);
      // SSL_ERROR_ZERO_RETURN means that the server's close_notify arrived. A connection that was
      // merely dropped gives a different error.
      clean_close = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  });
  Served served = Serve(std::chrono::seconds(10), reply);
  // The join must come before received and clean_close are read, since the client thread writes
  // them without a lock.
  client.join();
  EXPECT_FALSE(served.handshake) << served.handshake.message();
  EXPECT_EQ(served.request, "hello\n");
  ASSERT_TRUE(served.peer.has_value());
  EXPECT_TRUE(IdentityMayServe(*served.peer, "a.example.org"));
  EXPECT_FALSE(served.write) << served.write.message();
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_TRUE(clean_close);
}

TEST_F(TlsSessionTest, HandshakeFailures) {
  // Silent after connecting: the time limit ends it.
  const int silent = Connect();
  Served served = Serve(std::chrono::milliseconds(100), "");
  EXPECT_EQ(served.handshake, asio::error::timed_out);
  ::close(silent);

  // Plain HTTP on the TLS port.
  io_.restart();
  const int plain = Connect();
  ASSERT_EQ(::write(plain, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  served = Serve(std::chrono::seconds(10), "");
  EXPECT_TRUE(served.handshake);
  // The limit is ten seconds here, so the plain text itself must end the handshake, not the clock.
  EXPECT_NE(served.handshake, asio::error::timed_out);
  ::close(plain);
}

}  // namespace
}  // namespace tolvaren::platform::tls
