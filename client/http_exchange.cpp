#include "client/http_exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tolvaren::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::Error;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

Error describe(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout)
    return Error{std::string(step) + ": timed out"};
  return Error{std::string(step) + ": " + ec.message()};
}

}  // namespace

asio::awaitable<std::optional<Error>> Connect(beast::tcp_stream& stream,
                                              std::string_view host,
                                              std::string_view port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kUse);
  if (rec) co_return describe("resolve " + std::string(host), rec);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kUse);
  if (cec) co_return describe("connect", cec);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> Send(beast::tcp_stream& stream,
                                           StringRequest& request) {
  auto [ec, n] = co_await http::async_write(stream, request, kUse);
  if (ec) co_return describe("write", ec);
  co_return std::nullopt;
}

asio::awaitable<platform::Result<StringResponse>> Receive(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    std::uint64_t body_limit, bool head) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  parser.body_limit(body_limit);
  if (head) parser.skip(true);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
  if (ec == http::error::body_limit) {
    co_return Error{"read: response body larger than " +
                    std::to_string(body_limit) + " bytes"};
  }
  if (ec) co_return describe("read", ec);
  co_return parser.release();
}

void EnableKeepAlive(beast::tcp_stream& stream) {
  int fd = stream.socket().native_handle();
  int on = 1, idle = 30, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace tolvaren::client
