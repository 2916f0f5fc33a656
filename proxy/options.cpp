#include "proxy/options.h"

#include "platform/flags/flags.h"
#include "platform/log/log_flags.h"
#include "platform/version/version.h"

namespace tolvaren {

std::variant<Options, CommandLineExit> ParseOptions(int argc,
                                                    const char* const* argv) {
  namespace flags = platform::flags;
  namespace log = platform::log;

  flags::FlagSet set;
  const auto version = set.Action("version", "Show application version.");
  const auto registration_timeout = set.Duration(
      "registration.timeout", "After how long a registration expires.", "5m");
  const auto listen_address =
      set.Text("web.listen-address",
               "Address to listen on for proxy and client requests.", ":8080");
  const auto scrape_max_timeout =
      set.Duration("scrape.max-timeout",
                   "Any scrape with a timeout higher than this will have to be "
                   "clamped to this.",
                   "5m");
  const auto scrape_default_timeout =
      set.Duration("scrape.default-timeout",
                   "If a scrape lacks a timeout, use this value.", "15s");
  const log::LogFlags log_flags(set);
  const auto read_header_timeout = set.Duration(
      "web.read-header-timeout",
      "Close a connection whose request head is not complete after this "
      "(0 for no limit).",
      "1m");
  const auto idle_timeout = set.Duration(
      "web.idle-timeout",
      "Close a kept-alive connection that sends no request for this long (0 "
      "for no limit).",
      "75s");
  const auto body_budget = set.ByteSize(
      "web.body-budget",
      "Most bytes of request bodies held at once; a body beyond it is "
      "refused with 503.",
      "1GiB");
  const auto shutdown_grace = set.Duration(
      "web.shutdown-grace",
      "On SIGTERM or SIGINT, how long scrapes in flight may take to finish.",
      "10s");
  const auto web_config_file = set.Text(
      "web.config.file",
      "Path to a web config file enabling TLS and authentication.", "");
  const auto write_timeout = set.Duration(
      "web.write-timeout",
      "Abandon a reply that makes no write progress for this long, closing "
      "its connection (0 for no limit).",
      "60s");

  std::string program =
      argc > 0 && argv[0] != nullptr ? flags::ProgramName(argv[0]) : "";
  if (program.empty()) program = "tolvaren-proxy";

  auto parsed = set.Parse(argc, argv);
  if (!parsed)
    return CommandLineExit{1,
                           flags::ErrorLine(program, parsed.error().message)};
  const flags::Values& values = *parsed;
  if (values.help()) return CommandLineExit{0, set.Usage(program)};
  if (values.Get(version))
    return CommandLineExit{0, platform::version::Print(program), true};

  return Options{
      .registration_timeout = values.Get(registration_timeout),
      .scrape_max_timeout = values.Get(scrape_max_timeout),
      .scrape_default_timeout = values.Get(scrape_default_timeout),
      .listen_address = values.Get(listen_address),
      .read_header_timeout = values.Get(read_header_timeout),
      .idle_timeout = values.Get(idle_timeout),
      .body_budget = values.Get(body_budget),
      .web_config_file = values.Get(web_config_file),
      .log_level = log_flags.level(values),
      .log_format = log_flags.format(values),
      .shutdown_grace = values.Get(shutdown_grace),
      .write_timeout = values.Get(write_timeout),
  };
}

}  // namespace tolvaren
