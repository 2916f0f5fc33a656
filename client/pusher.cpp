/*
 * Posts one whole response message to the relay over a TCP connection of its own, which closes
 * when the coroutine ends. Connect, send and receive run in that order, and the first failure ends
 * the push with its error.
 */
#include "client/pusher.h"

#include <boost/asio/this_coro.hpp>

#include "client/http_exchange.h"
#include "client/relay_reply.h"

namespace tolvaren::client {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<std::optional<platform::Error>> Push(const RelayUrl& relay,
                                                     std::string message,
                                                     Duration timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once, before the connect, and not renewed here between the steps.
  stream.expires_after(timeout);
  if (auto err = co_await Connect(stream, relay.host, relay.port))
    co_return err;
  StringRequest request = RelayRequest(relay, "push", std::move(message));
  if (auto err = co_await Send(stream, request)) co_return err;
  beast::flat_buffer buffer;
  auto reply = co_await Receive(stream, buffer, kMaxRelayReplyError, false);
  if (!reply) co_return reply.error();
  if (auto err = ReplyError(*reply)) co_return err;
  co_return std::nullopt;
}

}  // namespace tolvaren::client
