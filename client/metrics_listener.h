#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/metrics.h"
#include "platform/error.h"
#include "platform/http/body_budget.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/runtime/event_loops.h"
#include "web/web_security.h"

namespace tolvaren::client {

/// The client's own HTTP listener on --web.listen-address: "/metrics" (and
/// 404 for any other path), behind what --web.config.file asks for, served by
/// the relay's HTTP server on the client's one event loop. Made once by main
/// and kept for the life of the process; `metrics`, `logger` and `loops` must
/// outlive it. Listen and Start are called once each, before the loop runs.
class MetricsListener {
 public:
  /// `security` is null without --web.config.file.
  MetricsListener(platform::runtime::EventLoops& loops, Metrics& metrics,
                  const platform::log::Logger& logger,
                  std::unique_ptr<WebSecurity> security);

  /// Opens the listener on `address` and logs where it listens.
  std::optional<platform::Error> Listen(const std::string& address);
  /// Accepts connections; a failure to accept for good is logged and ends
  /// the listener only (the client goes on polling).
  void Start();

  boost::asio::ip::tcp::endpoint local_endpoint() const {
    return server_.local_endpoint();
  }

 private:
  const platform::log::Logger& logger_;
  const std::unique_ptr<WebSecurity> security_;
  // "/metrics" takes no body: a little for all connections together keeps a
  // peer that sends one from costing the host memory.
  platform::http::BodyBudget body_budget_{64 * 1024};
  platform::http::Router router_;
  platform::http::Server server_;
};

/// The listener on `address` behind the web config at `config_file` (none
/// when empty), listening and accepting; or why it cannot be. Loads the file
/// and opens the socket before the loop runs.
platform::Result<std::unique_ptr<MetricsListener>> StartMetricsListener(
    platform::runtime::EventLoops& loops, Metrics& metrics,
    const platform::log::Logger& logger, const std::string& address,
    const std::string& config_file);

}  // namespace tolvaren::client
