/*
 * Serves a router with the one route "/metrics", behind the guard made from the web config, on the
 * HTTP server that runs on the given event loops. StartMetricsListener runs the whole sequence:
 * load the web config if one is named, construct, Listen, Start. A failure up to and including
 * Listen is returned to the caller, while one that ends Serve later is only logged. The callbacks
 * hold `this`, so the object must outlive the work they are spawned for.
 */
#include "client/metrics_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "web/guarded_handler.h"

namespace tolvaren::client {

namespace asio = boost::asio;

namespace {

// A scrape of the client's metrics is small and quick; nothing waits long on
// this listener, so its bounds are tight.
platform::http::ConnectionLimits limits(const platform::log::Logger& logger,
                                        const WebSecurity* security,
                                        platform::http::BodyBudget& budget) {
  // The budget, the TLS context and the logger are passed as plain pointers, so they must outlive
  // the server. `tls` is null both without a web config and with one that sets up no TLS.
  return {.head_timeout = std::chrono::seconds(10),
          .idle_timeout = std::chrono::seconds(75),
          .write_timeout = std::chrono::seconds(30),
          .body_budget = &budget,
          .max_body = 64 * 1024,
          .tls = security ? security->tls.get() : nullptr,
          .logger = &logger,
          // A peer that opens connections without end must not take the
          // descriptors that polls and scrapes need.
          .max_connections = 64};
}

}  // namespace

// Members are initialised in the order of the header, which matters here: `server_` takes pointers
// to `security_` and `body_budget_`, so it must stay declared after them. The parameter `security`
// is empty once moved from, hence `security_.get()` below.
MetricsListener::MetricsListener(platform::runtime::EventLoops& loops,
                                 Metrics& metrics,
                                 const platform::log::Logger& logger,
                                 std::unique_ptr<WebSecurity> security)
    : logger_(logger),
      security_(std::move(security)),
      server_(loops,
              GuardedHandler(security_.get(),
                             [this](platform::http::ResponseWriter& w,
                                    platform::http::Request& r) {
                               // Looks at `router_` when a request comes, so the route added in
                               // the constructor's body is found although the handler was made
                               // before it.
                               return router_.ServeHTTP(w, r);
                             }),
              limits(logger, security_.get(), body_budget_)) {
  router_.Handle("/metrics", metrics.ExpositionHandler());
}

std::optional<platform::Error> MetricsListener::Listen(
    const std::string& address) {
  if (auto err = server_.Listen(address)) return err;
  // Logs the address as it was given, so a port of 0 shows as 0; local_endpoint() asks the server
  // instead.
  logger_.Info({"msg", "Serving metrics", "address", address, "tls",
                security_ && security_->tls ? "on" : "off"});
  return std::nullopt;
}

void MetricsListener::Start() {
  asio::co_spawn(
      server_.io_context(), server_.Serve(),
      [this](std::exception_ptr e, platform::Error err) {
        // An exception leaves `err` empty, so its text is put there and both kinds of failure
        // share one log line.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            err.message = ex.what();
          }
        }
        logger_.Error({"msg", "Serving metrics failed", "err", err.message});
      });
}

platform::Result<std::unique_ptr<MetricsListener>> StartMetricsListener(
    platform::runtime::EventLoops& loops, Metrics& metrics,
    const platform::log::Logger& logger, const std::string& address,
    const std::string& config_file) {
  // Stays null without a config file, which the constructor accepts as no TLS and no guard
  // settings.
  std::unique_ptr<WebSecurity> security;
  if (!config_file.empty()) {
    // One thread for bcrypt: the client is scraped by one Prometheus or two.
    auto loaded = LoadWebSecurity(config_file, logger, "metrics listener", 1);
    if (!loaded) return loaded.error();
    security = std::move(*loaded);
  }
  auto listener = std::make_unique<MetricsListener>(loops, metrics, logger,
                                                    std::move(security));
  if (auto err = listener->Listen(address)) {
    // Names the flag and its value, since main logs this message as it stands before it exits.
    return platform::Error{"--web.listen-address " + address + ": " +
                           err->message};
  }
  // Only queues the accept loop: connections are taken once the caller runs the event loop.
  listener->Start();
  return listener;
}

}  // namespace tolvaren::client
