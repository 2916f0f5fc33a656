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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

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

  StringResponse response;
  Then then;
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

  explicit TestServer(Handler handler)
      : handler_(std::move(handler)),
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
      auto [rec, rn] = co_await http::async_read(stream, buffer, request, kUse);
      if (rec) {
        if (rec == http::error::end_of_stream) ++closed_by_client_;
        co_return;
      }
      Answer answer = co_await handler_(std::move(request), number);
      if (answer.then == Answer::Then::kCloseUnanswered) co_return;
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

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
};

/// Waits until `done` holds, checking every 10 ms, for at most `limit`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tolvaren::client::testing
