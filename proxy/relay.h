#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/http/body_budget.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/runtime/event_loops.h"
#include "proxy/coordinator.h"
#include "proxy/front_door.h"
#include "proxy/metrics.h"
#include "proxy/options.h"
#include "web/web_security.h"

namespace tolvaren {

/// The whole relay, built from its options: the Coordinator, the front door
/// with its endpoint table, the body budget and the server. Made once by main
/// (and in-process by the integration tests) and kept until the process ends;
/// `logger`, `metrics` and `loops` must outlive it. `security` (null without
/// --web.config.file) is what LoadWebSecurity built from the options' file.
/// Listen and Start are called once each, from one thread, before the loops
/// run.
class Relay {
 public:
  Relay(const Options& options, const platform::log::Logger& logger,
        Metrics& metrics, platform::runtime::EventLoops& loops,
        std::unique_ptr<WebSecurity> security = nullptr);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// Opens the listener on --web.listen-address.
  std::optional<platform::Error> Listen();
  /// Accepts connections on the first loop; `failed` gets the error once
  /// accepting fails for good.
  void Start(std::function<void(platform::Error)> failed);

  /// The orderly stop: the Coordinator answers every waiting poll and
  /// refuses new polls and scrapes; the listener stays open for the pushes of
  /// scrapes in flight, which may need a new connection; pushes that no
  /// scrape can take fail at once. Ends when every reply begun is written;
  /// once `grace` has passed, the scrapes still waiting are answered 503
  /// (given a moment to be written) and it ends.
  boost::asio::awaitable<void> StopGracefully(std::chrono::nanoseconds grace);

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  Coordinator& coordinator() { return *coordinator_; }
  const platform::http::BodyBudget& body_budget() const { return body_budget_; }

 private:
  const Options options_;
  const platform::log::Logger& logger_;
  const std::unique_ptr<WebSecurity> security_;
  platform::http::BodyBudget body_budget_;
  std::shared_ptr<Coordinator> coordinator_;
  std::unique_ptr<httpHandler> front_door_;
  platform::http::Server server_;
};

}  // namespace tolvaren
