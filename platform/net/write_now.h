#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace tolvaren::platform::net {

/// Writes what `socket` takes now, without waiting, and drops it from the
/// front of `rest`. A message is mostly taken whole, and then the writer goes
/// on without a completion queued on its event loop; the caller writes what
/// is left asynchronously, as room comes. False when the write failed (`ec`
/// says why); a full socket is no failure. Makes the socket non-blocking.
template <typename Buffers>
bool WriteNow(boost::asio::ip::tcp::socket& socket,
              boost::beast::buffers_suffix<Buffers>& rest,
              boost::system::error_code& ec) {
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return false;
  const std::size_t n = socket.write_some(rest, ec);
  if (ec == boost::asio::error::would_block) {
    ec = {};
    return true;
  }
  if (ec) return false;
  rest.consume(n);
  return true;
}

}  // namespace tolvaren::platform::net
