#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/connection.h"
#include "platform/http/response_writer.h"
#include "platform/runtime/event_loops.h"

namespace tolvaren::platform::http {

/// The HTTP/1.x server: one listening socket on the first event loop; every
/// accepted connection is a coroutine on the loop that serves fewest
/// connections then, and stays there for its whole life. Every request goes to
/// the one handler, within the connection limits. Made once at start-up and
/// kept for the life of the process (connections use its handler); Listen and
/// Serve are called once each, from one thread.
class Server {
 public:
  Server(runtime::EventLoops& loops, Handler handler,
         ConnectionLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listener. `address` is "host:port", "[v6]:port" or ":port"
  /// (all interfaces, IPv6 dual-stack where available, else IPv4); the port
  /// may be a number or a service name; "" means port 80 on all interfaces.
  /// Resolving a host name blocks: call before the io_context serves.
  std::optional<platform::Error> Listen(std::string_view address);

  /// The loop that accepts (Serve runs there).
  boost::asio::io_context& io_context() { return loops_.at(0); }

  /// The bound address (its port is the real one after listening on port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  /// Accepts connections until accepting fails for good (transient faults
  /// such as running out of descriptors are retried after a growing pause)
  /// and returns that error.
  boost::asio::awaitable<platform::Error> Serve();

 private:
  // Connections alive per loop. Counted by the accepting thread, and given
  // back by each loop as its connections end.
  struct alignas(64) LoopLoad {
    std::atomic<std::int64_t> connections{0};
  };
  std::size_t leastLoaded() const;
  // Connections open now, over every loop.
  std::size_t connections() const;

  runtime::EventLoops& loops_;
  std::unique_ptr<LoopLoad[]> load_;
  Handler handler_;
  const ConnectionLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;  // as given to Listen, for error texts
};

}  // namespace tolvaren::platform::http
