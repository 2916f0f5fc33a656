// Latency of /clients on a relay while large uploads stream into the same
// event loop: PROBES requests, each on a new connection, first with no other
// load, then during UPLOADS concurrent uploads of SIZE MiB each (started
// again as each ends, until the probes are done). Prints p50, p99 and the
// largest latency of each phase as key=value lines.
//
// usage: tolvaren-bench-fairness --relay=HOST:PORT [--uploads=12]
//        [--size-mib=40] [--probes=200]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
using Clock = std::chrono::steady_clock;

int Connect(const Address& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto ep = to.Endpoint();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ep.port());
  addr.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One upload after another until `stop`; counts those answered.
void Upload(const Address& to, std::size_t size, const std::atomic<bool>& stop,
            std::atomic<int>& done) {
  const std::string piece(256 << 10, 'u');
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(size) + "\r\n\r\n";
  char buf[4096];
  while (!stop) {
    const int fd = Connect(to);
    if (fd < 0) return;
    bool ok = SendAll(fd, head);
    for (std::size_t sent = 0; ok && sent < size && !stop;) {
      const std::size_t n = std::min(piece.size(), size - sent);
      ok = SendAll(fd, std::string_view(piece).substr(0, n));
      sent += n;
    }
    if (ok && !stop && ::recv(fd, buf, sizeof buf, 0) > 0) ++done;
    ::close(fd);
  }
}

// Milliseconds from connect to the end of a /clients reply, or -1.
double Probe(const Address& to) {
  const auto start = Clock::now();
  const int fd = Connect(to);
  if (fd < 0) return -1;
  bool ok = SendAll(
      fd, "GET /clients HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  char buf[4096];
  ssize_t n = 0;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  ::close(fd);
  if (!ok || n < 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

void Phase(const char* name, const Address& to, int uploads, std::size_t size,
           int probes) {
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> uploaders;
  for (int i = 0; i < uploads; ++i) {
    uploaders.emplace_back([&] { Upload(to, size, stop, done); });
  }
  // The uploads are streaming before the first probe.
  if (uploads > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < probes; ++i) {
    const double took = Probe(to);
    if (took < 0) {
      ++failed;
    } else {
      ms.push_back(took);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::thread& t : uploaders) t.join();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? -1.0
                      : ms[std::min(ms.size() - 1,
                                    static_cast<std::size_t>(q * ms.size()))];
  };
  std::printf(
      "phase=%s uploads=%d upload_mib=%zu probes=%zu failed=%d "
      "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f uploads_done=%d\n",
      name, uploads, size >> 20, ms.size(), failed, at(0.5), at(0.99),
      ms.empty() ? -1.0 : ms.back(), done.load());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Address> relay;
  int uploads = 12, probes = 200;
  std::size_t size_mib = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = FlagValue(arg, "--relay")) {
      relay = Address::Parse(*v);
    } else if (auto v = FlagValue(arg, "--uploads")) {
      uploads = std::atoi(std::string(*v).c_str());
    } else if (auto v = FlagValue(arg, "--size-mib")) {
      size_mib = static_cast<std::size_t>(std::atol(std::string(*v).c_str()));
    } else if (auto v = FlagValue(arg, "--probes")) {
      probes = std::atoi(std::string(*v).c_str());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!relay || probes <= 0) {
    std::fprintf(stderr,
                 "usage: %s --relay=HOST:PORT [--uploads=12] [--size-mib=40] "
                 "[--probes=200]\n",
                 argv[0]);
    return 2;
  }
  Phase("quiet", *relay, 0, size_mib << 20, probes);
  Phase("uploads", *relay, uploads, size_mib << 20, probes);
  return 0;
}
