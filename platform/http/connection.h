#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "platform/http/response_writer.h"

namespace tolvaren::platform::http {

/// Limits of the request parser: the request line with the fields, and the
/// decoded body.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;
/// While a handler runs, bytes of later requests are read ahead up to this.
inline constexpr std::size_t kMaxReadAhead = 1 << 20;

/// Serves HTTP/1.x requests arriving on `socket` one after another, each with
/// `handler`, until the connection closes; never throws for network or
/// protocol faults. Runs on the socket's executor, which must be a strand of
/// its own. REQUIRES: `handler` outlives the returned coroutine.
boost::asio::awaitable<void> ServeConnection(
    boost::asio::ip::tcp::socket socket, const Handler& handler);

}  // namespace tolvaren::platform::http
