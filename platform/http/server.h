#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/connection.h"
#include "platform/http/response_writer.h"

namespace tolvaren::platform::http {

/// The HTTP/1.x server: one listening socket; every accepted connection is a
/// coroutine on a strand of its own, and every request goes to the one
/// handler, within the connection limits. Made once at start-up on the
/// io_context it serves and kept for the life of the process (connections use
/// its handler); Listen and Serve are called once each, from one thread.
class Server {
 public:
  Server(boost::asio::io_context& io, Handler handler,
         ConnectionLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listener. `address` is "host:port", "[v6]:port" or ":port"
  /// (all interfaces, IPv6 dual-stack where available, else IPv4); the port
  /// may be a number or a service name; "" means port 80 on all interfaces.
  /// Resolving a host name blocks: call before the io_context serves.
  std::optional<platform::Error> Listen(std::string_view address);

  boost::asio::io_context& io_context() { return io_; }

  /// The bound address (its port is the real one after listening on port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  /// Accepts connections until accepting fails for good (transient faults
  /// such as running out of descriptors are retried after a growing pause)
  /// and returns that error.
  boost::asio::awaitable<platform::Error> Serve();

 private:
  boost::asio::io_context& io_;
  Handler handler_;
  const ConnectionLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;  // as given to Listen, for error texts
};

}  // namespace tolvaren::platform::http
