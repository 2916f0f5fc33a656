#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "client/http_exchange.h"

namespace tolvaren::client::testing {

/// What the test server does with one request.
struct Answer {
  enum class Then {
    kReply,            // write the response, then read the next request
    kCloseUnanswered,  // close the connection without writing anything
    kCloseMidReply,    // write the response's head only, then close
  };
  Answer(StringResponse r, Then t = Then::kReply)
      : response(std::move(r)), then(t) {}
  /// Bytes as they are instead of a response: `head`, then `piece` over and
  /// over until `total` bytes of it went out (or the peer stops reading);
  /// then the connection is closed.
  static Answer Raw(std::string head, std::string piece = "",
                    std::uint64_t total = 0) {
    Answer a(StringResponse{});
    a.raw = std::move(head);
    a.piece = std::move(piece);
    a.total = total;
    return a;
  }

  StringResponse response;
  Then then;
  std::string raw;
  std::string piece;
  std::uint64_t total = 0;
};

/// A loopback HTTP/1.1 server for tests: answers each request with what
/// `handler` gives, and keeps reading requests on a connection until the
/// client closes it, whatever the response's Connection field says (so a
/// client that ignores "Connection: close" shows by sending on). The handler
/// learns the number of the connection that carried the request, counted
/// from 1. Runs on a thread of its own from construction to destruction; the
/// handler runs on that thread.
class TestServer {
 public:
  using Handler =
      std::function<boost::asio::awaitable<Answer>(StringRequest, int)>;

  /// With `discard_bodies`, request bodies are read and dropped (counted in
  /// discarded()), so that a body of any size takes no memory here; the
  /// handler sees each request without its body.
  explicit TestServer(Handler handler, bool discard_bodies = false)
      : handler_(std::move(handler)),
        discard_bodies_(discard_bodies),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(ioc_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port());
  }
  /// Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  /// Connections that the client closed so far.
  int closed_by_client() const { return closed_by_client_.load(); }
  /// Request body bytes dropped so far, with discard_bodies.
  std::uint64_t discarded() const { return discarded_.load(); }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      int number = ++accepted_;
      boost::asio::co_spawn(ioc_, serve(std::move(socket), number),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket,
                                     int number) {
    namespace http = boost::beast::http;
    constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    for (;;) {
      StringRequest request;
      boost::system::error_code rec;
      if (discard_bodies_) {
        rec = co_await readDiscarding(stream, buffer, request);
      } else {
        auto [ec, rn] =
            co_await http::async_read(stream, buffer, request, kUse);
        rec = ec;
      }
      if (rec) {
        if (rec == http::error::end_of_stream) ++closed_by_client_;
        co_return;
      }
      Answer answer = co_await handler_(std::move(request), number);
      if (answer.then == Answer::Then::kCloseUnanswered) co_return;
      if (!answer.raw.empty()) {
        auto [wec, wn] = co_await boost::asio::async_write(
            stream, boost::asio::buffer(answer.raw), kUse);
        for (std::uint64_t sent = 0; !wec && sent < answer.total;) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(
                  answer.piece.size(), answer.total - sent));
          auto [ec, m] = co_await boost::asio::async_write(
              stream, boost::asio::buffer(answer.piece.data(), n), kUse);
          wec = ec;
          sent += m;
        }
        co_return;
      }
      answer.response.prepare_payload();
      if (answer.then == Answer::Then::kCloseMidReply) {
        std::ostringstream out;
        out << answer.response.base();
        const std::string head = out.str();
        co_await boost::asio::async_write(stream, boost::asio::buffer(head),
                                          kUse);
        co_return;
      }
      auto [wec, wn] =
          co_await http::async_write(stream, answer.response, kUse);
      if (wec) co_return;
    }
  }

  // Reads a request's head into `request` and drops its body.
  boost::asio::awaitable<boost::system::error_code> readDiscarding(
      boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
      StringRequest& request) {
    namespace http = boost::beast::http;
    constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [hec, hn] =
        co_await http::async_read_header(stream, buffer, parser, kUse);
    if (hec) co_return hec;
    std::vector<char> scratch(64 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      auto [ec, n] =
          co_await http::async_read_some(stream, buffer, parser, kUse);
      discarded_ += scratch.size() - parser.get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec) co_return ec;
    }
    const auto& m = parser.get();
    request.method(m.method());
    request.target(m.target());
    for (const auto& f : m) request.insert(f.name_string(), f.value());
    co_return boost::system::error_code();
  }

  Handler handler_;
  const bool discard_bodies_ = false;
  std::atomic<std::uint64_t> discarded_{0};
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
};

}  // namespace tolvaren::client::testing
