#include "client/options.h"

#include "platform/flags/flags.h"
#include "platform/log/log_flags.h"
#include "platform/version/version.h"

namespace tolvaren::client {

std::variant<Options, CommandLineExit> ParseOptions(
    int argc, const char* const* argv, const std::string& default_fqdn) {
  namespace flags = platform::flags;
  namespace log = platform::log;

  flags::FlagSet set;
  const auto version = set.Action("version", "Show application version.");
  // Repeatable: the client polls every relay named (HA pairs, shards).
  const auto proxy_url = set.RepeatedText(
      "proxy-url",
      "URL of the relay to poll for scrapes and push their results to.");
  const auto fqdn = set.Text(
      "fqdn",
      "FQDN to announce to the relay; only URLs with this host are scraped.",
      default_fqdn);
  const log::LogFlags log_flags(set);
  const auto shutdown_grace = set.Duration(
      "shutdown-grace",
      "On SIGTERM or SIGINT, how long scrapes in flight may take to finish.",
      "10s");

  std::string program =
      argc > 0 && argv[0] != nullptr ? flags::ProgramName(argv[0]) : "";
  if (program.empty()) program = "tolvaren-client";
  auto fail = [&](std::string_view message) {
    return CommandLineExit{1, flags::ErrorLine(program, message)};
  };

  auto parsed = set.Parse(argc, argv);
  if (!parsed) return fail(parsed.error().message);
  const flags::Values& values = *parsed;
  if (values.help()) return CommandLineExit{0, set.Usage(program)};
  if (values.Get(version))
    return CommandLineExit{0, platform::version::Print(program), true};
  if (!values.Given(proxy_url))
    return fail("required flag --proxy-url not provided");
  std::vector<RelayUrl> relays;
  for (const std::string& text : values.Get(proxy_url)) {
    auto relay = ParseRelayUrl(text);
    if (!relay) return fail(relay.error().message);
    for (const RelayUrl& earlier : relays) {
      if (SameRelay(earlier, *relay)) {
        return fail("proxy URL \"" + relay->text +
                    "\" names the same relay as \"" + earlier.text + "\"");
      }
    }
    relays.push_back(std::move(*relay));
  }

  return Options{
      .relays = std::move(relays),
      .fqdn = values.Get(fqdn),
      .log_level = log_flags.level(values),
      .log_format = log_flags.format(values),
      .shutdown_grace = values.Get(shutdown_grace),
  };
}

}  // namespace tolvaren::client
