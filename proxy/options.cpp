/*
 * Turns the command line into either a filled Options or a CommandLineExit, which carries the text
 * to print and the status to exit with. ParseOptions first declares the options on one flag set,
 * then parses, then answers the requests for a manual, help or version, and only after that checks
 * and gathers the values. Nothing is printed or logged here: main writes the text itself, since
 * its logger is built from the options returned. The manual page text also lives here and is used
 * only when the manual is asked for.
 */
#include "proxy/options.h"

#include "platform/flags/flags.h"
#include "platform/log/log_flags.h"
#include "platform/version/version.h"

namespace tolvaren {
namespace {

// What tolvaren-proxy(1) says beside the options.
platform::flags::ManualPage Manual() {
  namespace version = platform::version;
  // The prose repeats facts kept elsewhere: option names declared in ParseOptions, and the exit
  // statuses that main returns. Change them together, or the manual page will contradict the
  // program.
  return {
      .program = "tolvaren-proxy",
      .summary = "scrape relay for Prometheus",
      .source = "tolvaren " + std::string(version::Build().version),
      .date = version::BuildDay(),
      .description =
          {"tolvaren-proxy is a scrape relay for Prometheus. Prometheus "
           "collects metrics through it from hosts it cannot reach: each such "
           "host runs tolvaren-client, which connects out to the relay and "
           "long-polls it, naming itself by its FQDN. Prometheus uses the "
           "relay as an HTTP forward proxy (proxy_url); the relay hands each "
           "scrape to the waiting poll of the client that the scrape URL's "
           "host names, and answers Prometheus with the response that the "
           "client pushes back.",
           "The same port serves /clients, the clients that polled recently "
           "as target groups for Prometheus's HTTP service discovery, and "
           "/metrics, the relay's own metrics.",
           "Durations are written like 1h30m, 1.5s or 250ms; byte sizes as a "
           "count with an optional unit B, KiB, MiB, GiB or TiB (512MiB). "
           "Logs go to standard error. On SIGTERM or SIGINT the relay answers "
           "the waiting polls, lets the scrapes that clients have taken finish "
           "within --web.shutdown-grace and exits; a second signal ends it at "
           "once."},
      .sections =
          {{"EXIT STATUS",
            {"0 after --help, --help-long, --help-man or --version, and after "
             "a stop on SIGTERM or SIGINT; 1 after a command-line error, a "
             "web config file that cannot be used, or when listening "
             "fails."}},
           {"SEE ALSO",
            {"tolvaren-client(1). The README, installed with the package in "
             "/usr/share/doc/tolvaren-proxy/, describes deployment, securing "
             "the relay with --web.config.file, capacity and limits."}}},
  };
}

}  // namespace

std::variant<Options, CommandLineExit> ParseOptions(int argc,
                                                    const char* const* argv) {
  namespace flags = platform::flags;
  namespace log = platform::log;

  // Each declaration below returns a handle, not a value; the value is read through the Values
  // that Parse yields. So every option has to be declared before Parse runs.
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
  // Declares the logging options on the same set, so it too must come before Parse; the level and
  // format are read back through it at the end.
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
  // This limits one body, while the budget above is shared by all bodies held at once. With the
  // defaults, 1 GiB / 64 MiB = 16 bodies of the largest size fit together.
  const auto max_body = set.ByteSize(
      "web.max-body",
      "Largest request body (a push, a poll, a proxied request); a larger one "
      "is refused with 413.",
      "64MiB");
  const auto shutdown_grace = set.Duration(
      "web.shutdown-grace",
      "On SIGTERM or SIGINT, how long scrapes in flight may take to finish.",
      "10s");
  // main loads the file only when this path is not empty; otherwise the relay is built with a null
  // WebSecurity.
  const auto web_config_file = set.Text(
      "web.config.file",
      "Path to a web config file enabling TLS and authentication.", "");
  const auto write_timeout = set.Duration(
      "web.write-timeout",
      "Abandon a reply that makes no write progress for this long, closing "
      "its connection (0 for no limit).",
      "60s");

  // argv[0] may be absent (argc of 0) or null, so both are tested before it is read.
  std::string program =
      argc > 0 && argv[0] != nullptr ? flags::ProgramName(argv[0]) : "";
  // Covers both a missing argv[0] and a ProgramName that comes back empty, so messages below have
  // a name to show.
  if (program.empty()) program = "tolvaren-proxy";

  auto parsed = set.Parse(argc, argv);
  if (!parsed)
    return CommandLineExit{1,
                           flags::ErrorLine(program, parsed.error().message)};
  // A reference into parsed, which therefore has to stay alive until the Options are built.
  const flags::Values& values = *parsed;
  // The order decides which request wins: manual, then help, then version, and all three come
  // before the check of values. So --version together with a --web.max-body of 0 still prints the
  // version and exits with 0.
  if (values.manual()) return CommandLineExit{0, set.Manual(Manual()), true};
  if (values.help()) return CommandLineExit{0, set.Usage(program)};
  if (values.Get(version))
    return CommandLineExit{0, platform::version::Print(program), true};
  // No poll, push or scrape with a body could pass.
  if (values.Get(max_body) == 0)
    return CommandLineExit{
        1, flags::ErrorLine(program, "--web.max-body must not be 0")};

  // Designated initializers must follow the order in which Options declares its members, which is
  // why this order differs from that of the declarations above.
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
      .max_body = values.Get(max_body),
  };
}

}  // namespace tolvaren
