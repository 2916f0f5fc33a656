// The relay's start-up: metrics, options, logger, Coordinator, front door,
// server; and its orderly stop on SIGTERM or SIGINT.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "platform/flags/duration.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/memory/heap_tuning.h"
#include "proxy/coordinator.h"
#include "proxy/metrics.h"
#include "proxy/options.h"
#include "proxy/proxy.h"

namespace {

// Every waiting client holds a connection, so take every descriptor we may.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One I/O thread per CPU the relay may run on: its affinity mask, which
// taskset and cgroup cpusets narrow, rather than every CPU of the machine.
unsigned IoThreads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int n = CPU_COUNT(&cpus);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The orderly stop: the Coordinator answers every waiting poll and refuses
// new polls and scrapes; the listener stays open for the pushes of scrapes in
// flight, which may need a new connection. Ends when every reply begun is
// written, or when `grace` has passed.
boost::asio::awaitable<void> StopGracefully(
    tolvaren::Coordinator& coordinator, const tolvaren::httpHandler& front_door,
    const tolvaren::platform::log::Logger& logger,
    std::chrono::nanoseconds grace) {
  namespace asio = boost::asio;
  using std::chrono::steady_clock;
  constexpr auto kCheck = std::chrono::milliseconds(10);
  // Polls that were just starting to wait when the stop began are answered
  // by a later pass.
  constexpr int kChecksPerPass = 10;
  const auto deadline = steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int check = 0;; ++check) {
    if (check % kChecksPerPass == 0) coordinator.Stop();
    const int unfinished = front_door.Unfinished();
    if (unfinished == 0) break;
    if (steady_clock::now() >= deadline) {
      logger.Error({"msg", "Grace period over; replies unfinished", "count",
                    unfinished});
      break;
    }
    timer.expires_after(kCheck);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

const char* SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvaren;
  namespace asio = boost::asio;
  // Before any thread starts (the logger's included).
  platform::memory::TuneHeapForBodies();

  // The metric families exist before the command line is read.
  Metrics metrics;

  auto parsed = ParseOptions(argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(),
                exit->on_stdout ? stdout : stderr);
    return exit->status;
  }
  const Options options = std::get<Options>(std::move(parsed));

  platform::log::Logger logger(options.log_format, options.log_level);
  RaiseOpenFileLimit();

  const unsigned threads = IoThreads();
  asio::io_context ioc(static_cast<int>(threads));

  auto coordinator = Coordinator::NewCoordinator(
      ioc.get_executor(), logger,
      {options.registration_timeout, options.scrape_max_timeout,
       options.scrape_default_timeout},
      metrics.clients());
  auto front_door = newHTTPHandler(logger, *coordinator,
                                   std::make_unique<platform::http::Router>(),
                                   metrics, options);

  logger.Info({"msg", "Listening", "address", options.listen_address});
  platform::http::Server server(ioc,
                                [&front_door](platform::http::ResponseWriter& w,
                                              platform::http::Request& r) {
                                  return front_door->ServeHTTP(w, r);
                                });
  if (auto err = server.Listen(options.listen_address)) {
    logger.Error({"msg", "Listening failed", "err", err->message});
    return 1;
  }

  int status = 0;
  // The first signal begins the orderly stop, a second one ends it at once.
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    logger.Info({"msg", "Stopping", "signal", SignalName(signal), "grace",
                 platform::flags::FormatDuration(options.shutdown_grace)});
    asio::co_spawn(ioc,
                   StopGracefully(*coordinator, *front_door, logger,
                                  options.shutdown_grace),
                   [&](std::exception_ptr) {
                     logger.Info({"msg", "Stopped"});
                     ioc.stop();
                   });
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      logger.Info({"msg", "Stopping at once", "signal", SignalName(signal)});
      ioc.stop();
    });
  });

  asio::co_spawn(
      ioc, server.Serve(), [&](std::exception_ptr e, platform::Error err) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            err.message = ex.what();
          }
        }
        logger.Error({"msg", "Listening failed", "err", err.message});
        status = 1;
        ioc.stop();
      });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  // Connections may still be suspended; the process ends without unwinding
  // them.
  logger.Flush();
  std::fflush(stderr);
  std::_Exit(status);
}
