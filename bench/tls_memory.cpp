// Heap bytes that one idle TLS connection costs, after its handshake, with
// the server end held two ways: Asio's ssl::stream (fixed record buffers in
// the stream and in its BIO pair) and a bare SSL over the socket's fd
// (nothing but OpenSSL's own state, its buffers released while idle). The
// client ends are bare SSL, freed before the count. Prints key=value lines;
// build without sanitizers (they replace malloc, and mallinfo2 then counts
// nothing).
//
// usage: tolvaren-bench-tls-memory CERT KEY [COUNT]
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/tls/server_context.h"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::size_t HeapInUse() { return mallinfo2().uordblks; }

SSL* BareEnd(SSL_CTX* ctx, int fd, bool server) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  server ? SSL_set_accept_state(ssl) : SSL_set_connect_state(ssl);
  // As the relay's server ends read.
  if (server) SSL_set_read_ahead(ssl, 1);
  return ssl;
}

bool Pending(SSL* ssl, int rc) {
  const int e = SSL_get_error(ssl, rc);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

struct Pair {
  int fds[2];
  SSL* client = nullptr;
  SSL* server = nullptr;                              // bare variant
  std::unique_ptr<asio::ssl::stream<Socket>> stream;  // Asio variant
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CERT KEY [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 500;
  tolvaren::platform::tls::TlsServerConfig config;
  config.cert_file = argv[1];
  config.key_file = argv[2];
  auto server_ctx = tolvaren::platform::tls::BuildServerContext(config);
  if (!server_ctx) {
    std::fprintf(stderr, "%s\n", server_ctx.error().message.c_str());
    return 1;
  }
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  asio::io_context io;

  for (bool with_asio : {false, true}) {
    std::vector<Pair> pairs(count);
    malloc_trim(0);
    const std::size_t before = HeapInUse();
    for (Pair& p : pairs) {
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.fds);
      p.client = BareEnd(client_ctx, p.fds[0], false);
      bool server_done = false;
      if (with_asio) {
        p.stream = std::make_unique<asio::ssl::stream<Socket>>(
            Socket(io, asio::local::stream_protocol(), p.fds[1]), **server_ctx);
        p.stream->async_handshake(
            asio::ssl::stream_base::server,
            [&](boost::system::error_code ec) { server_done = !ec; });
      } else {
        p.server = BareEnd((*server_ctx)->native_handle(), p.fds[1], true);
      }
      bool client_done = false;
      for (int round = 0; round < 1000 && !(client_done && server_done);
           ++round) {
        if (!client_done) {
          const int rc = SSL_do_handshake(p.client);
          client_done = rc == 1;
          if (!client_done && !Pending(p.client, rc)) break;
        }
        if (with_asio) {
          io.poll();
          io.restart();
        } else if (!server_done) {
          const int rc = SSL_do_handshake(p.server);
          server_done = rc == 1;
          if (!server_done && !Pending(p.server, rc)) break;
        }
      }
      if (!client_done || !server_done) {
        std::fprintf(stderr, "handshake failed\n");
        return 1;
      }
    }
    // Each end reads until it would block, as an idle connection waits (the
    // client takes its tickets); then the client ends go, so that only the
    // server ends are counted.
    char byte;
    for (Pair& p : pairs) {
      SSL_read(p.client, &byte, 1);
      if (p.server != nullptr) SSL_read(p.server, &byte, 1);
      SSL_free(p.client);
      p.client = nullptr;
      close(p.fds[0]);
    }
    if (with_asio) io.poll();
    malloc_trim(0);
    const std::size_t after = HeapInUse();
    std::printf("server_end=%s connections=%d heap_bytes_per_connection=%zu\n",
                with_asio ? "asio_ssl_stream" : "bare_ssl", count,
                (after - before) / static_cast<std::size_t>(count));
    for (Pair& p : pairs) {
      if (p.server != nullptr) SSL_free(p.server);
      p.stream.reset();
      if (!with_asio) close(p.fds[1]);
    }
  }
  SSL_CTX_free(client_ctx);
  return 0;
}
