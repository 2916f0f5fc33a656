// Heap bytes that one idle TLS connection's server end costs, after its
// handshake, by what decides them: the protocol version, the key exchange
// group, and a verified client certificate shown with its intermediate CA.
// The server ends are held as the relay holds them, a bare SSL over the
// socket's fd with its buffers released while idle, and after the handshake
// what the relay then lets go of (ReleasePeerChain and
// UncacheUnverifiedSession); one row holds them in Asio's ssl::stream instead
// (fixed record buffers in the stream and in its BIO pair). The client ends
// are bare SSL, freed before the count.
//
// Each row prints, per connection: the bytes OpenSSL holds for the server
// end before its handshake (`ssl_new`) and after it (`openssl`), the heap
// in use in all (`heap`, mallinfo2: OpenSSL's bytes and Asio's), and what
// OpenSSL still holds once the connection is gone (`after_close`: the
// server-side session cache, `cached` sessions in it). OpenSSL's bytes are
// counted through CRYPTO_set_mem_functions, as malloc sizes its blocks.
// Build without sanitizers (they replace malloc, and mallinfo2 then counts
// nothing).
//
// usage: tolvaren-bench-tls-memory CERT KEY [COUNT [CLIENT_CA CLIENT_CHAIN
//        CLIENT_KEY]]
//   CLIENT_CHAIN: the client's certificate and the intermediate CA that
//   signed it, CLIENT_CA the root that signed the intermediate; without them
//   the rows with client certificates are left out.
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/tls/peer_identity.h"
#include "platform/tls/server_context.h"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// OpenSSL's live bytes, each block as malloc sizes it (its usable size and
// the word before it).
std::atomic<long> openssl_bytes{0};

long BlockCost(void* p) {
  return p == nullptr ? 0 : static_cast<long>(malloc_usable_size(p) + 8);
}
void* CountedMalloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  openssl_bytes += BlockCost(p);
  return p;
}
void* CountedRealloc(void* p, std::size_t n, const char*, int) {
  const long before = BlockCost(p);
  void* q = std::realloc(p, n);
  if (q != nullptr || n == 0) openssl_bytes += BlockCost(q) - before;
  return q;
}
void CountedFree(void* p, const char*, int) {
  openssl_bytes -= BlockCost(p);
  std::free(p);
}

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

struct Case {
  const char* name;
  int max_version;
  const char* groups;  // the client's; in TLS 1.3 its first one's share
                       // is sent
  bool client_cert;
  bool asio;
  // A TLS 1.2 client that takes no tickets resumes by session ID, which
  // the server's cache keeps.
  bool no_ticket = false;
};

struct Files {
  std::string cert, key, client_ca, client_chain, client_key;
};

// Runs `count` connections of one case; false when a handshake failed.
bool Run(const Case& c, const Files& files, int count, asio::io_context& io) {
  namespace tls = tolvaren::platform::tls;
  tls::TlsServerConfig config;
  config.cert_file = files.cert;
  config.key_file = files.key;
  if (c.client_cert) {
    config.client_auth = tls::ClientAuth::kRequireAndVerifyClientCert;
    config.client_ca_file = files.client_ca;
  }
  auto server_ctx = tls::BuildServerContext(config);
  if (!server_ctx) {
    std::fprintf(stderr, "%s\n", server_ctx.error().message.c_str());
    return false;
  }
  SSL_CTX* sctx = (*server_ctx)->native_handle();
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(client_ctx, c.max_version);
  SSL_CTX_set1_groups_list(client_ctx, c.groups);
  if (c.no_ticket) SSL_CTX_set_options(client_ctx, SSL_OP_NO_TICKET);
  if (c.client_cert &&
      (SSL_CTX_use_certificate_chain_file(client_ctx,
                                          files.client_chain.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(client_ctx, files.client_key.c_str(),
                                   SSL_FILETYPE_PEM) != 1)) {
    std::fprintf(stderr, "cannot load the client's certificate\n");
    return false;
  }

  std::vector<Pair> pairs(count);
  malloc_trim(0);
  const std::size_t heap_before = HeapInUse();
  const long openssl_before = openssl_bytes;
  long ssl_new_bytes = 0;
  for (Pair& p : pairs) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.fds);
    bool server_done = false;
    const long before_new = openssl_bytes;
    if (c.asio) {
      p.stream = std::make_unique<asio::ssl::stream<Socket>>(
          Socket(io, asio::local::stream_protocol(), p.fds[1]), **server_ctx);
      p.stream->async_handshake(
          asio::ssl::stream_base::server,
          [&](boost::system::error_code ec) { server_done = !ec; });
    } else {
      p.server = BareEnd(sctx, p.fds[1], true);
    }
    ssl_new_bytes += openssl_bytes - before_new;
    p.client = BareEnd(client_ctx, p.fds[0], false);
    bool client_done = false;
    for (int round = 0; round < 1000 && !(client_done && server_done);
         ++round) {
      if (!client_done) {
        const int rc = SSL_do_handshake(p.client);
        client_done = rc == 1;
        if (!client_done && !Pending(p.client, rc)) break;
      }
      if (c.asio) {
        io.poll();
        io.restart();
      } else if (!server_done) {
        const int rc = SSL_do_handshake(p.server);
        server_done = rc == 1;
        if (!server_done && !Pending(p.server, rc)) break;
      }
    }
    if (!client_done || !server_done) {
      std::fprintf(stderr, "%s: handshake failed\n", c.name);
      ERR_print_errors_fp(stderr);
      return false;
    }
    SSL* server = c.asio ? p.stream->native_handle() : p.server;
    if (c.client_cert && !tls::VerifiedPeerIdentity(server)) {
      std::fprintf(stderr, "%s: the client's certificate did not verify\n",
                   c.name);
      return false;
    }
    tls::ReleasePeerChain(server);
    tls::UncacheUnverifiedSession(server);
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
  if (c.asio) io.poll();
  malloc_trim(0);
  const long heap = static_cast<long>(HeapInUse() - heap_before);
  const long held = openssl_bytes - openssl_before;
  // Closed as the relay closes them, with close_notify: that keeps a
  // session in the cache.
  for (Pair& p : pairs) {
    SSL_shutdown(c.asio ? p.stream->native_handle() : p.server);
    if (p.server != nullptr) SSL_free(p.server);
    p.stream.reset();
    if (!c.asio) close(p.fds[1]);
  }
  if (c.asio) io.poll();
  const long after_close = openssl_bytes - openssl_before;
  std::printf(
      "case=%s connections=%d ssl_new=%ld openssl=%ld heap=%ld "
      "after_close=%ld cached=%ld\n",
      c.name, count, ssl_new_bytes / count, held / count, heap / count,
      after_close / count, SSL_CTX_sess_number(sctx));
  SSL_CTX_free(client_ctx);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything.
  CRYPTO_set_mem_functions(&CountedMalloc, &CountedRealloc, &CountedFree);
  // close_notify goes to client ends that are already closed.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3 && argc != 4 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s CERT KEY [COUNT [CLIENT_CA CLIENT_CHAIN "
                 "CLIENT_KEY]]\n",
                 argv[0]);
    return 2;
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 500;
  Files files{argv[1], argv[2], "", "", ""};
  if (argc == 7) files = {argv[1], argv[2], argv[4], argv[5], argv[6]};
  const Case cases[] = {
      {"tls13_x25519", TLS1_3_VERSION, "X25519", false, false},
      {"tls13_p256", TLS1_3_VERSION, "P-256", false, false},
      {"tls13_p384", TLS1_3_VERSION, "P-384", false, false},
      {"tls13_x25519_client_chain", TLS1_3_VERSION, "X25519", true, false},
      // TLS 1.2 agrees on the group apart from the key shares, and an ECDSA
      // certificate's curve must be among the client's groups.
      {"tls12", TLS1_2_VERSION, "X25519:P-256", false, false},
      {"tls12_client_chain", TLS1_2_VERSION, "X25519:P-256", true, false},
      {"tls12_no_ticket_client_chain", TLS1_2_VERSION, "X25519:P-256", true,
       false, true},
      {"tls13_x25519_asio_stream", TLS1_3_VERSION, "X25519", false, true},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    if (c.client_cert && files.client_ca.empty()) continue;
    if (!Run(c, files, count, io)) return 1;
  }
  return 0;
}
