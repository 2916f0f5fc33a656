// The client's start-up: options, logger, the poll loop on one I/O thread;
// and its orderly stop on SIGTERM or SIGINT.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "client/fqdn.h"
#include "client/metrics.h"
#include "client/metrics_listener.h"
#include "client/options.h"
#include "client/poller.h"
#include "client/tls_context.h"
#include "platform/flags/duration.h"
#include "platform/log/logger.h"
#include "platform/log/standard_streams.h"
#include "platform/memory/heap_tuning.h"
#include "platform/process/stop_signals.h"
#include "platform/runtime/event_loops.h"

namespace {

// Waits until the scrapes in flight are pushed (or given up), or `grace` has
// passed.
boost::asio::awaitable<void> FinishScrapes(
    const tolvaren::client::Poller& poller,
    const tolvaren::platform::log::Logger& logger,
    std::chrono::nanoseconds grace) {
  namespace asio = boost::asio;
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (poller.InFlight() > 0) {
    if (steady_clock::now() >= deadline) {
      logger.Error({"msg", "Grace period over; scrapes unfinished", "count",
                    poller.InFlight()});
      break;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvaren;
  namespace asio = boost::asio;
  // Before any thread starts (the logger's included).
  platform::log::GuardStandardStreams();
  platform::memory::TuneHeapForBodies();

  auto parsed = client::ParseOptions(argc, argv, client::HostFqdn());
  if (auto* exit = std::get_if<client::CommandLineExit>(&parsed)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(),
                exit->on_stdout ? stdout : stderr);
    return exit->status;
  }
  const client::Options options = std::get<client::Options>(std::move(parsed));
  platform::log::Logger logger(options.log_format, options.log_level);

  // One thread: scrapes wait on the network nearly all the time, and a
  // second thread cost more CPU per scrape in wake-ups than it saved.
  platform::runtime::EventLoops loops(1);
  asio::io_context& ioc = loops.at(0);
  if (options.tls_context) {
    options.tls_context->OnError([&logger](const platform::Error& err) {
      logger.Error({"msg",
                    "Reloading the TLS files failed; keeping the old ones",
                    "err", err.message});
    });
  }
  std::vector<std::string> relay_names;
  for (const client::RelayUrl& relay : options.relays)
    relay_names.push_back(relay.text);
  client::Metrics metrics(relay_names);
  std::unique_ptr<client::MetricsListener> listener;
  if (!options.listen_address.empty()) {
    auto started = client::StartMetricsListener(loops, metrics, logger,
                                                options.listen_address,
                                                options.web_config_file);
    if (!started) {
      logger.Error(
          {"msg", "Serving metrics failed", "err", started.error().message});
      logger.Flush();
      return 1;
    }
    listener = std::move(*started);
  }
  client::Poller poller(ioc.get_executor(),
                        {.relays = options.relays,
                         .fqdns = options.fqdns,
                         .policy = options.policy,
                         .metrics = &metrics,
                         .tls = options.tls_context.get(),
                         .max_in_flight = options.max_in_flight,
                         .max_body = options.max_body},
                        logger);
  std::string relays;  // passwords masked
  for (const client::RelayUrl& relay : options.relays)
    relays += (relays.empty() ? "" : " ") + relay.text;
  std::string fqdns;
  for (const std::string& fqdn : options.fqdns)
    fqdns += (fqdns.empty() ? "" : " ") + fqdn;
  logger.Info({"msg", "Starting", "proxy_url", relays, "fqdn", fqdns});

  int status = 0;
  // The first signal stops polling and lets the scrapes in flight finish
  // (the waiting poll is dropped with the process); a second ends at once.
  const auto signals = platform::process::OnStopSignals(
      ioc, logger, [&](std::string_view signal) {
        logger.Info({"msg", "Stopping", "signal", signal, "grace",
                     platform::flags::FormatDuration(options.shutdown_grace),
                     "scrapes_in_flight", poller.InFlight()});
        poller.Stop();
        return FinishScrapes(poller, logger, options.shutdown_grace);
      });

  asio::co_spawn(asio::make_strand(ioc), poller.Run(),
                 [&](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     logger.Error({"msg", "Polling failed", "err", ex.what()});
                   }
                   status = 1;
                   ioc.stop();
                 });
  ioc.run();
  // Scrapes may still be suspended; the process ends without unwinding them.
  logger.Flush();
  std::fflush(stderr);
  std::_Exit(status);
}
