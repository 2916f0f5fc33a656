#include "proxy/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "platform/http/router.h"

namespace tolvaren {

namespace asio = boost::asio;

Relay::Relay(const Options& options, const platform::log::Logger& logger,
             Metrics& metrics, asio::io_context& ioc,
             std::unique_ptr<WebSecurity> security)
    : options_(options),
      security_(std::move(security)),
      body_budget_(options_.body_budget,
                   [&metrics] { metrics.body_budget_refusals().Increment(); }),
      coordinator_(Coordinator::NewCoordinator(
          ioc.get_executor(), logger,
          {options_.registration_timeout, options_.scrape_max_timeout,
           options_.scrape_default_timeout},
          metrics.clients())),
      front_door_(newHTTPHandler(logger, *coordinator_,
                                 std::make_unique<platform::http::Router>(),
                                 metrics, options_, security_.get())),
      server_(
          ioc,
          [front_door = front_door_.get()](platform::http::ResponseWriter& w,
                                           platform::http::Request& r) {
            return front_door->ServeHTTP(w, r);
          },
          {.head_timeout = options_.read_header_timeout,
           .idle_timeout = options_.idle_timeout,
           .body_budget = &body_budget_,
           .tls = security_ ? security_->tls.get() : nullptr}) {}

std::optional<platform::Error> Relay::Listen() {
  return server_.Listen(options_.listen_address);
}

void Relay::Start(std::function<void(platform::Error)> failed) {
  asio::co_spawn(
      server_.io_context(), server_.Serve(),
      [failed = std::move(failed)](std::exception_ptr e, platform::Error err) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            err.message = ex.what();
          }
        }
        failed(std::move(err));
      });
}

asio::ip::tcp::endpoint Relay::local_endpoint() const {
  return server_.local_endpoint();
}

}  // namespace tolvaren
