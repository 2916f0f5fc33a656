// The relay's start-up: metrics, options, logger, then the relay itself;
// and its orderly stop on SIGTERM or SIGINT.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

#include "platform/flags/duration.h"
#include "platform/log/logger.h"
#include "platform/log/standard_streams.h"
#include "platform/memory/heap_tuning.h"
#include "platform/process/stop_signals.h"
#include "platform/runtime/event_loops.h"
#include "platform/runtime/usable_cpus.h"
#include "proxy/metrics.h"
#include "proxy/options.h"
#include "proxy/relay.h"
#include "web/web_security.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvaren;
  // Before any thread starts (the logger's included).
  platform::log::GuardStandardStreams();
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

  // One I/O thread per CPU the relay can keep busy: a loop more than that
  // only adds wake-ups between loops.
  platform::runtime::EventLoops loops(platform::runtime::UsableCpus());

  std::unique_ptr<WebSecurity> security;
  if (!options.web_config_file.empty()) {
    auto loaded = LoadWebSecurity(options.web_config_file, logger);
    if (!loaded) {
      logger.Error({"msg", "Loading the web config file failed", "err",
                    loaded.error().message});
      logger.Flush();
      return 1;
    }
    security = std::move(*loaded);
  }

  Relay relay(options, logger, metrics, loops, std::move(security));
  logger.Info({"msg", "Listening", "address", options.listen_address});
  if (auto err = relay.Listen()) {
    logger.Error({"msg", "Listening failed", "err", err->message});
    return 1;
  }
  int status = 0;
  // The first signal begins the orderly stop, a second one ends it at once.
  const auto signals = platform::process::OnStopSignals(
      loops.at(0), logger,
      [&](std::string_view signal) {
        logger.Info({"msg", "Stopping", "signal", signal, "grace",
                     platform::flags::FormatDuration(options.shutdown_grace)});
        return relay.StopGracefully(options.shutdown_grace);
      },
      [&loops] { loops.Stop(); });

  relay.Start([&](platform::Error err) {
    logger.Error({"msg", "Listening failed", "err", err.message});
    status = 1;
    loops.Stop();
  });

  loops.Run();
  // Connections may still be suspended; the process ends without unwinding
  // them.
  logger.Flush();
  std::fflush(stderr);
  std::_Exit(status);
}
