// The client's start-up: options, logger, the poll loop on one I/O thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "client/fqdn.h"
#include "client/options.h"
#include "client/poller.h"
#include "platform/log/logger.h"
#include "platform/log/standard_streams.h"
#include "platform/memory/heap_tuning.h"

int main(int argc, char** argv) {
  using namespace tolvaren;
  namespace asio = boost::asio;
  // Before any thread starts (the logger's included).
  platform::log::GuardStandardStreams();
  platform::memory::TuneHeapForBodies();

  auto parsed = client::ParseOptions(argc, argv, client::HostFqdn());
  if (auto* exit = std::get_if<client::CommandLineExit>(&parsed)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(), stderr);
    return exit->status;
  }
  const client::Options options = std::get<client::Options>(std::move(parsed));
  platform::log::Logger logger(options.log_format, options.log_level);

  // One thread: scrapes wait on the network nearly all the time, and a
  // second thread cost more CPU per scrape in wake-ups than it saved.
  asio::io_context ioc(1);
  client::Poller poller(ioc.get_executor(),
                        {.relays = options.relays, .fqdn = options.fqdn},
                        logger);
  std::string relays;  // passwords masked
  for (const client::RelayUrl& relay : options.relays)
    relays += (relays.empty() ? "" : " ") + relay.text;
  logger.Info({"msg", "Starting", "proxy_url", relays, "fqdn", options.fqdn});

  int status = 0;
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
