/*
 * Turns SIGTERM and SIGINT into a stop in two stages, with two waits chained on one signal_set.
 * The first wait's handler spawns the draining coroutine and arms the second wait, whose handler
 * calls `stop` without waiting for the drain. The drain's end calls the same `stop`.
 */
#include "platform/process/stop_signals.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace tolvaren::platform::process {

namespace {

std::string_view SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal";
}

}  // namespace

std::unique_ptr<boost::asio::signal_set> OnStopSignals(
    boost::asio::io_context& ioc, const log::Logger& logger,
    std::function<boost::asio::awaitable<void>(std::string_view signal)> begin,
    std::function<void()> stop) {
  auto signals =
      std::make_unique<boost::asio::signal_set>(ioc, SIGTERM, SIGINT);
  auto* set = signals.get();
  set->async_wait([set, &ioc, &logger, begin = std::move(begin),
                   stop = std::move(stop)](const boost::system::error_code& ec,
                                           int signal) {
    // Destroying the set ends its wait with an error, so returning here keeps the raw `set` from
    // being used once it is gone.
    if (ec) return;
    // The exception is dropped, so a drain that throws still ends in `stop`.
    boost::asio::co_spawn(ioc, begin(SignalName(signal)),
                          [&logger, stop](std::exception_ptr) {
                            logger.Info({"msg", "Stopped"});
                            stop();
                          });
    // A signal that arrives before this wait is armed is queued by the set, not lost.
    set->async_wait([&logger, stop](const boost::system::error_code& ec,
                                    int signal) {
      if (ec) return;
      logger.Info({"msg", "Stopping at once", "signal", SignalName(signal)});
      stop();
    });
  });
  return signals;
}

std::unique_ptr<boost::asio::signal_set> OnStopSignals(
    boost::asio::io_context& ioc, const log::Logger& logger,
    std::function<boost::asio::awaitable<void>(std::string_view signal)>
        begin) {
  return OnStopSignals(ioc, logger, std::move(begin), [&ioc] { ioc.stop(); });
}

}  // namespace tolvaren::platform::process
