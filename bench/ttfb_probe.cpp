// Time to first byte through a proxy: scrapes one after another, each on a
// new loopback connection, timed from the request's send to the first bytes
// of the reply and to its last. Prints one line of quantiles.
//
// usage: tolvaren-bench-ttfb --proxy=127.0.0.1:PORT --url=http://HOST:PORT/PATH
//                            [--count=N]
// The output: "scrapes=N errors=E ttfb_p50_us=.. ttfb_p90_us=..
// whole_p50_us=.. bytes=..", errors being scrapes that got no 200 or a reply
// of another size than the first one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double first_us = 0;
  double whole_us = 0;
  std::size_t bytes = 0;
  bool ok = false;
};

int connectTo(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Bounded: a proxy that never answers ends the sample, not the run.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

Sample scrape(const sockaddr_in& proxy, const std::string& request,
              std::vector<char>& buffer) {
  Sample out;
  const int fd = connectTo(proxy);
  if (fd < 0) return out;
  const auto start = Clock::now();
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return out;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string head;
  for (bool first = true;; first = false) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (first) {
      out.first_us =
          std::chrono::duration<double, std::micro>(Clock::now() - start)
              .count();
    }
    if (head.size() < 16) {
      head.append(buffer.data(),
                  std::min<std::size_t>(static_cast<std::size_t>(n), 16));
    }
    out.bytes += static_cast<std::size_t>(n);
  }
  out.whole_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::close(fd);
  out.ok = head.starts_with("HTTP/1.1 200 ");
  return out;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(
      q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

int usage(const char* why) {
  std::fprintf(stderr,
               "tolvaren-bench-ttfb: %s\nusage: tolvaren-bench-ttfb "
               "--proxy=127.0.0.1:PORT --url=http://HOST:PORT/PATH "
               "[--count=N]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string proxy_text, url;
  int count = 31;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--proxy=")) {
      proxy_text = arg.substr(8);
    } else if (arg.starts_with("--url=")) {
      url = arg.substr(6);
    } else if (arg.starts_with("--count=")) {
      count = std::atoi(argv[i] + 8);
    } else {
      return usage("unknown argument");
    }
  }
  const std::size_t colon = proxy_text.rfind(':');
  if (colon == std::string::npos || !url.starts_with("http://") || count <= 0)
    return usage("missing or bad arguments");
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(
      static_cast<std::uint16_t>(std::atoi(proxy_text.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, proxy_text.substr(0, colon).c_str(),
                  &proxy.sin_addr) != 1)
    return usage("bad --proxy");
  const std::string authority = url.substr(7, url.find('/', 7) - 7);
  // As Prometheus asks a proxy: the absolute URL, the target in Host.
  const std::string request =
      "GET " + url + " HTTP/1.1\r\nHost: " + authority +
      "\r\nUser-Agent: Prometheus/2.45.0\r\nAccept: "
      "text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 10\r\nConnection: close\r\n\r\n";

  std::vector<char> buffer(256 << 10);
  std::vector<double> first, whole;
  std::size_t bytes = 0;
  int errors = 0;
  for (int i = 0; i < count; ++i) {
    const Sample s = scrape(proxy, request, buffer);
    if (i == 0) bytes = s.bytes;
    if (!s.ok || s.bytes != bytes) {
      ++errors;
      continue;
    }
    first.push_back(s.first_us);
    whole.push_back(s.whole_us);
  }
  std::printf(
      "scrapes=%d errors=%d ttfb_p50_us=%.0f ttfb_p90_us=%.0f "
      "whole_p50_us=%.0f bytes=%zu\n",
      count, errors, quantile(first, 0.5), quantile(first, 0.9),
      quantile(whole, 0.5), bytes);
  return 0;
}
