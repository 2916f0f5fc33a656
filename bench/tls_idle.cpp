// Relay memory per idle connection to its TLS port: COUNT TCP connections
// that send nothing (--kind=silent), COUNT connections that finish the
// handshake and send nothing more (--kind=handshaken), or COUNT that then
// send a poll each, for FQDNs of their own, which waits for a scrape
// (--kind=polling: the waiting TLS poll of a client). Reads the relay's
// resident memory before and after (settled for a moment) and prints a
// key=value line. Use a fresh relay for each kind (memory freed by one set
// would be reused by the next), and stay well within its
// --web.read-header-timeout, which closes both kinds.
//
// The key exchange group decides part of what the relay keeps (OpenSSL keeps
// both ends' key shares for the connection's life): --groups gives the
// client's groups, first one's share sent (default: the system's OpenSSL
// configuration), and the line names the group agreed on. With --cert and
// --key the clients show that certificate (chain), for a relay that verifies
// client certificates; --fqdn-suffix then makes the polled FQDNs ones the
// certificate may serve.
//
// usage: tolvaren-bench-tls-idle --relay=HOST:PORT --relay-pid=PID
//        --kind=silent|handshaken|polling [--count=N] [--groups=LIST]
//        [--cert=PEM --key=PEM] [--fqdn-suffix=.DOMAIN]
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_net.h"

namespace {

using tolvaren::bench::Address;
using tolvaren::bench::FlagValue;
using tolvaren::bench::RssKib;

int Connect(const Address& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto ep = to.Endpoint();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ep.port());
  addr.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// The relay's RSS once it has taken in what was just sent.
long SettledRssKib(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return RssKib(pid);
}

void Report(const char* kind, long before, long after, int count,
            const char* group = nullptr) {
  std::printf(
      "%s_connections=%d rss_before_kib=%ld rss_after_kib=%ld "
      "bytes_per_connection=%ld",
      kind, count, before, after, (after - before) * 1024 / count);
  if (group != nullptr) std::printf(" group=%s", group);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Address> relay;
  pid_t pid = 0;
  int count = 2000;
  std::string kind;
  std::string groups;
  std::string cert;
  std::string key;
  std::string fqdn_suffix;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = FlagValue(arg, "--relay")) {
      relay = Address::Parse(*v);
    } else if (auto v = FlagValue(arg, "--relay-pid")) {
      pid = std::atoi(std::string(*v).c_str());
    } else if (auto v = FlagValue(arg, "--kind")) {
      kind = *v;
    } else if (auto v = FlagValue(arg, "--groups")) {
      groups = *v;
    } else if (auto v = FlagValue(arg, "--cert")) {
      cert = *v;
    } else if (auto v = FlagValue(arg, "--key")) {
      key = *v;
    } else if (auto v = FlagValue(arg, "--fqdn-suffix")) {
      fqdn_suffix = *v;
    } else if (auto v = FlagValue(arg, "--count")) {
      count = std::atoi(std::string(*v).c_str());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!relay || pid <= 0 || count <= 0 ||
      (kind != "silent" && kind != "handshaken" && kind != "polling") ||
      cert.empty() != key.empty()) {
    std::fprintf(stderr,
                 "usage: %s --relay=HOST:PORT --relay-pid=PID "
                 "--kind=silent|handshaken|polling [--count=N] "
                 "[--groups=LIST] [--cert=PEM --key=PEM] "
                 "[--fqdn-suffix=.DOMAIN]\n",
                 argv[0]);
    return 2;
  }
  tolvaren::bench::RaiseOpenFiles(static_cast<std::uint64_t>(count) + 100);

  const long before = SettledRssKib(pid);
  std::vector<int> fds;
  if (kind == "silent") {
    for (int i = 0; i < count; ++i) fds.push_back(Connect(*relay));
    Report("silent", before, SettledRssKib(pid), count);
    for (int fd : fds) ::close(fd);
    return 0;
  }
  // Connections that finished the handshake (and took their tickets).
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!groups.empty() && SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    std::fprintf(stderr, "unknown groups %s\n", groups.c_str());
    return 2;
  }
  if (!cert.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    std::fprintf(stderr, "cannot load %s and %s\n", cert.c_str(), key.c_str());
    ERR_print_errors_fp(stderr);
    return 2;
  }
  const char* group = nullptr;
  std::vector<SSL*> sessions;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(*relay);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      std::fprintf(stderr, "handshake %d failed\n", i);
      ERR_print_errors_fp(stderr);
      return 1;
    }
    if (group == nullptr) {
      const char* name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
      group = name != nullptr ? name : "unknown";
    }
    if (kind == "polling") {
      const std::string fqdn = "tls-poll-" + std::to_string(i) + fqdn_suffix;
      const std::string poll =
          "POST /poll HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
          std::to_string(fqdn.size()) + "\r\n\r\n" + fqdn;
      if (SSL_write(ssl, poll.data(), static_cast<int>(poll.size())) <= 0) {
        std::fprintf(stderr, "poll %d failed\n", i);
        return 1;
      }
    }
    fds.push_back(fd);
    sessions.push_back(ssl);
  }
  Report(kind == "polling" ? "polling" : "handshaken", before,
         SettledRssKib(pid), count, group);
  // A poll that was answered (a 403 for a name its certificate may not
  // serve, say) did not wait: the figure would be a handshaken connection's.
  int answered = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    char byte;
    if (SSL_read(sessions[i], &byte, 1) > 0) ++answered;
  }
  if (answered != 0) {
    std::fprintf(stderr, "%d of %d connections got a reply\n", answered, count);
    return 1;
  }
  for (SSL* ssl : sessions) SSL_free(ssl);
  for (int fd : fds) ::close(fd);
  SSL_CTX_free(ctx);
  return 0;
}
