// How long a valid password that the relay has not seen yet waits while one
// address floods the relay with wrong passwords.
//
//   tolvaren-bench-password-flood config --users=N --cost=C
//     prints a web config with users user0..user<N-1>, password pw<i> each,
//     bcrypt at cost C;
//   tolvaren-bench-password-flood run --relay=HOST:PORT --flood=F
//       --seconds=S --users=N
//     F connections from 127.0.0.1 send wrong passwords (each a new one)
//     back to back for S seconds; meanwhile every 250 ms a new connection from
//     127.0.0.2 asks /clients as the next user, never seen before (the probe),
//     and every 50 ms a kept connection from 127.0.0.3 asks it as user0, whose
//     password passed before (the cached path). Prints the probes' waits and
//     statuses, the cached requests' latency and the flood's replies.
#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "load_net.h"

namespace tolvaren::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 |
                       (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1]
                                                        << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Request(const std::string& user, const std::string& password) {
  return "GET /clients HTTP/1.1\r\nHost: relay\r\nAuthorization: Basic " +
         Base64(user + ":" + password) + "\r\n\r\n";
}

// Reads one reply (head and a Content-Length body); its status, 0 on error.
asio::awaitable<int> ReadReply(tcp::socket& socket, asio::streambuf& in) {
  auto [ec, n] =
      co_await asio::async_read_until(socket, in, "\r\n\r\n", kTuple);
  if (ec) co_return 0;
  std::string head(asio::buffers_begin(in.data()),
                   asio::buffers_begin(in.data()) + static_cast<long>(n));
  in.consume(n);
  std::size_t length = 0;
  const auto at = head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  if (in.size() < length) {
    auto [ec2, m] = co_await asio::async_read(
        socket, in, asio::transfer_exactly(length - in.size()), kTuple);
    if (ec2) co_return 0;
  }
  in.consume(length);
  co_return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

struct Figures {
  std::vector<double> probe_ms;
  std::map<int, int> probe_status;
  std::vector<double> cached_ms;
  std::map<int, long> flood_status;
};

asio::awaitable<void> Flood(const Address& relay, Clock::time_point end,
                            Figures& f) {
  // A new wrong password each time: the same one would share a check.
  static long sent = 0;
  while (Clock::now() < end) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (co_await Connect(socket, relay.Endpoint(),
                         asio::ip::make_address("127.0.0.1"))) {
      co_return;
    }
    asio::streambuf in;
    while (Clock::now() < end) {
      const std::string request =
          Request("user0", "wrong" + std::to_string(++sent));
      auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(request), kTuple);
      const int status = ec ? 0 : co_await ReadReply(socket, in);
      ++f.flood_status[status];
      if (status == 0) break;
    }
  }
}

asio::awaitable<void> Probes(const Address& relay, Clock::time_point end,
                             int users, Figures& f) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 1; i < users && Clock::now() < end; ++i) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    int status = 0;
    if (!co_await Connect(socket, relay.Endpoint(),
                          asio::ip::make_address("127.0.0.2"))) {
      const std::string request =
          Request("user" + std::to_string(i), "pw" + std::to_string(i));
      auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(request), kTuple);
      asio::streambuf in;
      if (!ec) status = co_await ReadReply(socket, in);
    }
    f.probe_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start)
            .count());
    ++f.probe_status[status];
    timer.expires_at(start + std::chrono::milliseconds(250));
    co_await timer.async_wait(kTuple);
  }
}

asio::awaitable<void> Cached(const Address& relay, Clock::time_point end,
                             Figures& f) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await Connect(socket, relay.Endpoint(),
                       asio::ip::make_address("127.0.0.3"))) {
    co_return;
  }
  asio::streambuf in;
  const std::string request = Request("user0", "pw0");
  while (Clock::now() < end) {
    const auto start = Clock::now();
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(request), kTuple);
    if (ec || co_await ReadReply(socket, in) != 200) co_return;
    f.cached_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start)
            .count());
    timer.expires_at(start + std::chrono::milliseconds(50));
    co_await timer.async_wait(kTuple);
  }
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

int Config(int users, int cost) {
  std::printf("basic_auth_users:\n");
  for (int i = 0; i < users; ++i) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0,
                         salt, sizeof salt) == nullptr) {
      return 1;
    }
    const std::string pw = "pw" + std::to_string(i);
    std::printf("  user%d: \"%s\"\n", i, crypt_r(pw.c_str(), salt, &data));
  }
  return 0;
}

int Run(const Address& relay, int flood, int seconds, int users) {
  asio::io_context ioc;
  Figures f;
  // user0's password passes once, before anything is measured.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(ioc);
        if (co_await Connect(socket, relay.Endpoint(),
                             asio::ip::make_address("127.0.0.3"))) {
          co_return;
        }
        const std::string request = Request("user0", "pw0");
        co_await asio::async_write(socket, asio::buffer(request), kTuple);
        asio::streambuf in;
        co_await ReadReply(socket, in);
      },
      asio::detached);
  ioc.run();
  ioc.restart();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < flood; ++i) {
    asio::co_spawn(ioc, Flood(relay, end, f), asio::detached);
  }
  asio::co_spawn(ioc, Probes(relay, end, users, f), asio::detached);
  asio::co_spawn(ioc, Cached(relay, end, f), asio::detached);
  ioc.run();

  long flood_total = 0;
  for (auto [status, n] : f.flood_status) flood_total += n;
  std::printf("flood: %d connections, %.0f replies/s:", flood,
              static_cast<double>(flood_total) / seconds);
  for (auto [status, n] : f.flood_status) {
    std::printf(" %d x%ld", status, n);
  }
  std::printf(
      "\nnew password (probe): %zu tries, wait p50 %.1f ms, p90 %.1f "
      "ms, max %.1f ms; statuses:",
      f.probe_ms.size(), Quantile(f.probe_ms, 0.5), Quantile(f.probe_ms, 0.9),
      Quantile(f.probe_ms, 1.0));
  for (auto [status, n] : f.probe_status) std::printf(" %d x%d", status, n);
  std::printf("\ncached password: %zu requests, p50 %.2f ms, p99 %.2f ms\n",
              f.cached_ms.size(), Quantile(f.cached_ms, 0.5),
              Quantile(f.cached_ms, 0.99));
  return 0;
}

}  // namespace
}  // namespace tolvaren::bench

int main(int argc, char** argv) {
  using namespace tolvaren::bench;
  std::string mode = argc > 1 ? argv[1] : "";
  std::optional<Address> relay;
  int flood = 100, seconds = 10, users = 64, cost = 10;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = FlagValue(arg, "--relay")) {
      relay = Address::Parse(*v);
    } else if (auto v = FlagValue(arg, "--flood")) {
      flood = std::stoi(std::string(*v));
    } else if (auto v = FlagValue(arg, "--seconds")) {
      seconds = std::stoi(std::string(*v));
    } else if (auto v = FlagValue(arg, "--users")) {
      users = std::stoi(std::string(*v));
    } else if (auto v = FlagValue(arg, "--cost")) {
      cost = std::stoi(std::string(*v));
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (mode == "config") return Config(users, cost);
  if (mode == "run" && relay) return Run(*relay, flood, seconds, users);
  std::cerr << "usage: " << argv[0]
            << " config --users=N --cost=C | run --relay=HOST:PORT --flood=F "
               "--seconds=S --users=N\n";
  return 2;
}
