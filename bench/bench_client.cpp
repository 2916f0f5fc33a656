// A synthetic relay client for load tests. It keeps one poll waiting per FQDN,
// each on a kept-alive connection, and answers every scrape at once with a
// canned page pushed over a pool of kept-alive connections: a benchmark with
// it measures the relay, not a client's scraping. A page over 256 KiB goes
// as tolvaren-client sends one it streams: a chunked push whose first chunk
// is the message's head (with the page's length) and the rest 64 KiB pieces
// of the page, each written after the one before, so the relay's streamed
// path is the one measured.
//
// usage: tolvaren-bench-client --relay=HOST:PORT (--fqdn=NAME |
// --fqdns=PREFIX,COUNT)...
//                              --page=PATH:FILE... [--quiet]
// A scrape whose URL path is PATH gets FILE's bytes as a 200 text page; any
// other path gets the first page. --fqdns=127.0.3.,50 polls as 127.0.3.1 ..
// 127.0.3.50. On SIGTERM or SIGINT it prints its counters to stderr and exits.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include "bench/load_net.h"

namespace tolvaren::bench {
namespace {

namespace http = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxPollReply = 64ull << 20;
// The real client's limits: a page up to this is pushed whole with its
// length, a larger one in pieces of one exporter read each.
constexpr std::size_t kWholePush = 256 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

/// A canned scrape answer; built once at start, read-only afterwards.
struct Page {
  Page(std::string p, std::string b) : path(std::move(p)), body(std::move(b)) {
    if (body.size() <= kWholePush) return;
    // The pieces' chunk framing, made once: the same bytes for every push.
    chunked.reserve(body.size() + body.size() / kPiece * 8 + 16);
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, body.size() - at);
      char size[24];
      const int m = std::snprintf(size, sizeof size, "%zx\r\n", n);
      chunked.append(size, static_cast<std::size_t>(m));
      chunked.append(body, at, n);
      chunked.append("\r\n");
      chunk_ends.push_back(chunked.size());
    }
    chunked.append("0\r\n\r\n");
    chunk_ends.back() = chunked.size();
  }
  bool streamed() const { return !chunked.empty(); }

  std::string path;
  std::string body;
  std::string chunked;  // the body's pieces as push chunks, for a large page
  std::vector<std::size_t> chunk_ends;  // where each piece's chunk ends in it
};

/// A kept-alive connection to the relay with its read buffer; owned by the
/// coroutine using it or by the idle pool, one at a time.
struct Connection {
  explicit Connection(asio::any_io_executor ex) : socket(std::move(ex)) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
};

/// Everything one client process does; lives for the whole process on one
/// thread, so its counters and pool need no lock.
class BenchClient {
 public:
  BenchClient(asio::io_context& ioc, Address relay, std::vector<Page> pages)
      : ioc_(ioc), relay_(std::move(relay)), pages_(std::move(pages)) {}

  asio::awaitable<void> PollLoop(std::string fqdn);

  void PrintCounters() const {
    std::fprintf(
        stderr,
        "bench-client: polls_answered=%llu polls_refused=%llu pushes=%llu "
        "push_errors=%llu reconnects=%llu\n",
        ull(polls_answered_), ull(polls_refused_), ull(pushes_),
        ull(push_errors_), ull(reconnects_));
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return v; }

  asio::awaitable<std::unique_ptr<Connection>> connect();
  asio::awaitable<void> push(std::string id, const Page& page);
  asio::awaitable<boost::system::error_code> send(Connection& conn,
                                                  const std::string& head,
                                                  const Page& page);
  const Page& pageFor(std::string_view request) const;

  asio::io_context& ioc_;
  Address relay_;
  std::vector<Page> pages_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::uint64_t polls_answered_ = 0, polls_refused_ = 0, pushes_ = 0,
                push_errors_ = 0, reconnects_ = 0;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<boost::system::error_code> BenchClient::send(
    Connection& conn, const std::string& head, const Page& page) {
  if (!page.streamed()) {
    const std::array message{asio::buffer(head), asio::buffer(page.body)};
    auto [ec, n] = co_await asio::async_write(conn.socket, message, kTuple);
    co_return ec;
  }
  // One write per piece, each after the one before, as the real client
  // writes each piece it has read.
  auto [ec, n] =
      co_await asio::async_write(conn.socket, asio::buffer(head), kTuple);
  for (std::size_t at = 0, i = 0; !ec && i < page.chunk_ends.size(); ++i) {
    const std::size_t end = page.chunk_ends[i];
    std::tie(ec, n) = co_await asio::async_write(
        conn.socket, asio::buffer(page.chunked.data() + at, end - at), kTuple);
    at = end;
  }
  co_return ec;
}

const Page& BenchClient::pageFor(std::string_view request) const {
  // Request line: METHOD SP scheme://host[:port]/path[?query] SP HTTP/1.1
  auto line = request.substr(0, request.find("\r\n"));
  auto url = line.substr(line.find(' ') + 1);
  url = url.substr(0, url.find(' '));
  auto authority = url.find("://");
  auto slash =
      url.find('/', authority == std::string_view::npos ? 0 : authority + 3);
  auto path = slash == std::string_view::npos ? std::string_view("/")
                                              : url.substr(slash);
  path = path.substr(0, path.find('?'));
  for (const Page& page : pages_) {
    if (page.path == path) return page;
  }
  return pages_.front();
}

asio::awaitable<std::unique_ptr<Connection>> BenchClient::connect() {
  for (;;) {
    auto conn = std::make_unique<Connection>(ioc_.get_executor());
    auto ec = co_await Connect(conn->socket, relay_.Endpoint(), std::nullopt);
    if (!ec) co_return conn;
    ++reconnects_;
    co_await pause(std::chrono::milliseconds(20));
  }
}

asio::awaitable<void> BenchClient::PollLoop(std::string fqdn) {
  const std::string poll =
      "POST /poll HTTP/1.1\r\nHost: " + relay_.Text() +
      "\r\nContent-Length: " + std::to_string(fqdn.size()) + "\r\n\r\n" + fqdn;
  for (;;) {
    auto conn = co_await connect();
    for (;;) {
      auto [wec, wn] =
          co_await asio::async_write(conn->socket, asio::buffer(poll), kTuple);
      if (wec) break;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxPollReply);
      auto [rec, rn] =
          co_await http::async_read(conn->socket, conn->buffer, parser, kTuple);
      if (rec) break;
      auto& reply = parser.get();
      if (reply.result() != http::status::ok) {
        // 408: a newer poll of this FQDN displaced this one; anything else is
        // unexpected, so do not spin on it.
        ++polls_refused_;
        if (reply.result() != http::status::request_timeout) {
          co_await pause(std::chrono::milliseconds(10));
        }
        if (!reply.keep_alive()) break;
        continue;
      }
      ++polls_answered_;
      const Page& page = pageFor(reply.body());
      asio::co_spawn(ioc_, push(std::string(ScrapeId(reply.body())), page),
                     asio::detached);
      if (!reply.keep_alive()) break;
    }
    ++reconnects_;
  }
}

asio::awaitable<void> BenchClient::push(std::string id, const Page& page) {
  std::string response_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
      "charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(page.body.size()) + "\r\nId: " + id + "\r\n\r\n";
  std::string head = "POST /push HTTP/1.1\r\nHost: " + relay_.Text() + "\r\n";
  if (page.streamed()) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", response_head.size());
    head += "Transfer-Encoding: chunked\r\n\r\n";
    head += size + response_head + "\r\n";
  } else {
    head += "Content-Length: " +
            std::to_string(response_head.size() + page.body.size()) +
            "\r\n\r\n" + response_head;
  }
  // A kept-alive connection may have been closed by the relay while it sat
  // idle (its idle timeout): a push that gets no reply on one is sent once
  // more on a new connection, as HTTP clients do.
  for (bool reused = true; reused;) {
    std::unique_ptr<Connection> conn;
    reused = !idle_.empty();
    if (reused) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      conn = co_await connect();
    }
    const boost::system::error_code wec = co_await send(*conn, head, page);
    http::response_parser<http::string_body> parser;
    if (!wec) {
      auto [rec, rn] =
          co_await http::async_read(conn->socket, conn->buffer, parser, kTuple);
      if (!rec) {
        if (parser.get().result() != http::status::ok) {
          ++push_errors_;
          co_return;
        }
        ++pushes_;
        if (parser.get().keep_alive()) idle_.push_back(std::move(conn));
        co_return;
      }
    }
    if (!reused) ++push_errors_;
  }
}

int usage(const char* why) {
  std::fprintf(stderr,
               "tolvaren-bench-client: %s\nusage: tolvaren-bench-client "
               "--relay=HOST:PORT "
               "(--fqdn=NAME | --fqdns=PREFIX,COUNT)... --page=PATH:FILE...\n",
               why);
  return 2;
}

}  // namespace
}  // namespace tolvaren::bench

int main(int argc, char** argv) {
  using namespace tolvaren::bench;
  std::optional<Address> relay;
  std::vector<std::string> fqdns;
  std::vector<Page> pages;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (auto v = FlagValue(arg, "--relay")) {
      relay = Address::Parse(*v);
      if (!relay) return usage("bad --relay");
    } else if (auto v = FlagValue(arg, "--fqdn")) {
      fqdns.emplace_back(*v);
    } else if (auto v = FlagValue(arg, "--fqdns")) {
      auto comma = v->rfind(',');
      if (comma == std::string_view::npos) return usage("bad --fqdns");
      int count = std::atoi(std::string(v->substr(comma + 1)).c_str());
      for (int n = 1; n <= count; ++n) {
        fqdns.push_back(std::string(v->substr(0, comma)) + std::to_string(n));
      }
    } else if (auto v = FlagValue(arg, "--page")) {
      auto colon = v->find(':');
      if (colon == std::string_view::npos) return usage("bad --page");
      std::ifstream file{std::string(v->substr(colon + 1)), std::ios::binary};
      if (!file) return usage("cannot read a --page file");
      std::ostringstream bytes;
      bytes << file.rdbuf();
      pages.emplace_back(std::string(v->substr(0, colon)), bytes.str());
    } else {
      return usage("unknown argument");
    }
  }
  if (!relay || fqdns.empty() || pages.empty())
    return usage("missing arguments");
  RaiseOpenFiles(fqdns.size() * 4 + 1024);

  asio::io_context ioc(1);
  BenchClient client(ioc, *relay, std::move(pages));
  for (auto& fqdn : fqdns)
    asio::co_spawn(ioc, client.PollLoop(fqdn), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    client.PrintCounters();
    std::fflush(stderr);
    std::_Exit(0);
  });
  ioc.run();
  return 0;
}
