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
    std::function<boost::asio::awaitable<void>(std::string_view signal)>
        begin) {
  auto signals =
      std::make_unique<boost::asio::signal_set>(ioc, SIGTERM, SIGINT);
  auto* set = signals.get();
  set->async_wait([set, &ioc, &logger, begin = std::move(begin)](
                      const boost::system::error_code& ec, int signal) {
    if (ec) return;
    boost::asio::co_spawn(ioc, begin(SignalName(signal)),
                          [&ioc, &logger](std::exception_ptr) {
                            logger.Info({"msg", "Stopped"});
                            ioc.stop();
                          });
    set->async_wait([&ioc, &logger](const boost::system::error_code& ec,
                                    int signal) {
      if (ec) return;
      logger.Info({"msg", "Stopping at once", "signal", SignalName(signal)});
      ioc.stop();
    });
  });
  return signals;
}

}  // namespace tolvaren::platform::process
