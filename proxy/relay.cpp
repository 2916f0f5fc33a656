#include "proxy/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/http/router.h"

namespace tolvaren {

namespace asio = boost::asio;

Relay::Relay(const Options& options, const platform::log::Logger& logger,
             Metrics& metrics, platform::runtime::EventLoops& loops,
             std::unique_ptr<WebSecurity> security)
    : options_(options),
      logger_(logger),
      security_(std::move(security)),
      body_budget_(options_.body_budget,
                   [&metrics] { metrics.body_budget_refusals().Increment(); }),
      coordinator_(Coordinator::NewCoordinator(
          loops.at(0).get_executor(), logger,
          {options_.registration_timeout, options_.scrape_max_timeout,
           options_.scrape_default_timeout},
          metrics.clients())),
      front_door_(newHTTPHandler(logger, *coordinator_,
                                 std::make_unique<platform::http::Router>(),
                                 metrics, security_.get())),
      server_(
          loops,
          [front_door = front_door_.get()](platform::http::ResponseWriter& w,
                                           platform::http::Request& r) {
            return front_door->ServeHTTP(w, r);
          },
          {.head_timeout = options_.read_header_timeout,
           .idle_timeout = options_.idle_timeout,
           .write_timeout = options_.write_timeout,
           .body_budget = &body_budget_,
           .max_body = options_.max_body,
           // A pushed page passes on to its scrape as it arrives.
           .stream_body =
               [](const platform::http::Request& r) {
                 return r.url.host.empty() && r.method == "POST" &&
                        r.url.path == "/push";
               },
           // No scrape outlives --scrape.max-timeout, so a push that sends
           // nothing for so long serves none: it would hold its connection
           // and its piece for good.
           .streamed_body_stall = options_.scrape_max_timeout,
           .tls = security_ ? security_->tls.get() : nullptr,
           .logger = &logger}) {
  // Only TLS connections carry client certificates that bind pushes.
  if (security_ && security_->tls) coordinator_->KeepScrapeFqdns();
}

std::optional<platform::Error> Relay::Listen() {
  return server_.Listen(options_.listen_address);
}

void Relay::Start(std::function<void(platform::Error)> failed) {
  asio::co_spawn(
      server_.io_context(), server_.Serve(),
      [failed = std::move(failed)](std::exception_ptr e, platform::Error err) {
        // An exception that leaves Serve takes the same path as an error it returns, with what()
        // as the message, so `failed` is the one place to handle both.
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

asio::awaitable<void> Relay::StopGracefully(std::chrono::nanoseconds grace) {
  using std::chrono::steady_clock;
  constexpr auto kCheck = std::chrono::milliseconds(10);
  // Polls that were just starting to wait when the stop began are answered
  // by a later pass.
  constexpr int kChecksPerPass = 10;
  // After the grace, how long the scrapes then ended have for their 503s to
  // be written.
  constexpr auto kLastAnswers = std::chrono::seconds(1);
  auto deadline = steady_clock::now() + grace;
  bool over = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int check = 0;; ++check) {
    if (check % kChecksPerPass == 0) coordinator_->Stop();
    // Every check once the grace is over: a scrape that was just starting
    // to wait for its push is ended by a later one.
    if (over) coordinator_->EndScrapes();
    const int unfinished = front_door_->Unfinished();
    if (unfinished == 0) break;
    if (steady_clock::now() >= deadline) {
      if (over) break;
      logger_.Error({"msg", "Grace period over; replies unfinished", "count",
                     unfinished});
      over = true;
      deadline = steady_clock::now() + kLastAnswers;
      continue;
    }
    timer.expires_after(kCheck);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::ip::tcp::endpoint Relay::local_endpoint() const {
  return server_.local_endpoint();
}

}  // namespace tolvaren
