/*
 * Checks how ParseOptions turns a command line into one of two results: the Options to run with,
 * or a CommandLineExit with the status, the text and the stream to print it on. Parse() supplies
 * the program name and Ok() unwraps a successful result, while tests that expect an exit take it
 * with std::get, which throws if the options were accepted. Several cases combine flags to pin
 * down which one wins.
 */
#include "proxy/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaren {
namespace {

using namespace std::chrono_literals;
using platform::log::Format;
using platform::log::Level;

// The list has no null pointer after the last argument, as main's argv would, so the parser has to
// stop at the count.
std::variant<Options, CommandLineExit> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/opt/tolvaren/bin/tolvaren-proxy");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

// Returns a reference into `parsed`, so a caller that keeps it must first store the variant in a
// variable. A temporary is fine only within one expression, as in the short tests below.
const Options& Ok(const std::variant<Options, CommandLineExit>& parsed) {
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->text;
    // Static, so that the reference stays valid after the return; the test goes on with default
    // values after the recorded failure.
    static const Options kNone{};
    return kNone;
  }
  return std::get<Options>(parsed);
}

TEST(ParseOptionsTest, Defaults) {
  const auto parsed = Parse({});
  const Options& o = Ok(parsed);
  EXPECT_EQ(o.registration_timeout, 5min);
  EXPECT_EQ(o.scrape_max_timeout, 5min);
  EXPECT_EQ(o.scrape_default_timeout, 15s);
  EXPECT_EQ(o.listen_address, ":8080");
  EXPECT_EQ(o.log_level, Level::kInfo);
  EXPECT_EQ(o.log_format, Format::kLogfmt);
}

TEST(ParseOptionsTest, GivenValues) {
  // Mixes "--flag=value" with "--flag value". Fractions and negative durations are accepted, and
  // an empty listen address replaces the default ":8080" instead of falling back to it.
  const auto parsed = Parse(
      {"--registration.timeout=1h30m", "--scrape.max-timeout", "1.5s",
       "--scrape.default-timeout=-5m", "--web.listen-address=", "--log.level",
       "warn", "--log.format=json"});
  const Options& o = Ok(parsed);
  EXPECT_EQ(o.registration_timeout, 90min);
  EXPECT_EQ(o.scrape_max_timeout, 1500ms);
  EXPECT_EQ(o.scrape_default_timeout, -5min);
  EXPECT_EQ(o.listen_address, "");
  EXPECT_EQ(o.log_level, Level::kWarn);
  EXPECT_EQ(o.log_format, Format::kJson);

  // Zero needs no unit, with or without a sign, and a leading plus is allowed.
  const struct {
    std::vector<const char*> args;
    std::chrono::nanoseconds want;
  } durations[] = {
      {{"--scrape.default-timeout=0"}, 0s},
      {{"--scrape.default-timeout=-0"}, 0s},
      {{"--scrape.default-timeout", "+2m"}, 2min},
      {{"--scrape.default-timeout", "1h30m"}, 90min},
  };
  for (const auto& d : durations) {
    const auto p = Parse(d.args);
    EXPECT_EQ(Ok(p).scrape_default_timeout, d.want) << d.args.back();
  }
  for (const char* level : {"debug", "info", "warn", "error"}) {
    const auto p = Parse({"--log.level", level});
    EXPECT_EQ(Ok(p).log_level, platform::log::LevelFromName(level));
  }
}

TEST(ParseOptionsTest, ShutdownGrace) {
  EXPECT_EQ(Ok(Parse({})).shutdown_grace, 10s);
  const auto parsed = Parse({"--web.shutdown-grace=1m30s"});
  EXPECT_EQ(Ok(parsed).shutdown_grace, 90s);
}

TEST(ParseOptionsTest, WriteTimeout) {
  EXPECT_EQ(Ok(Parse({})).write_timeout, 60s);
  // Zero is a valid value here, unlike for --web.max-body.
  EXPECT_EQ(Ok(Parse({"--web.write-timeout=0"})).write_timeout, 0s);
  EXPECT_EQ(Ok(Parse({"--web.write-timeout=2m"})).write_timeout, 2min);
}

TEST(ParseOptionsTest, MaxBody) {
  // Sizes are in bytes: 64 << 20 is 64 MiB, or 67108864, and 1GiB is 1 << 30, or 1073741824.
  EXPECT_EQ(Ok(Parse({})).max_body, 64u << 20);
  EXPECT_EQ(Ok(Parse({"--web.max-body=1GiB"})).max_body, 1ull << 30);
  auto zero = std::get<CommandLineExit>(Parse({"--web.max-body=0"}));
  EXPECT_EQ(zero.status, 1);
  EXPECT_THAT(zero.text, ::testing::HasSubstr("--web.max-body must not be 0"));
}

TEST(ParseOptionsTest, VersionEndsStartUpOnStandardOutput) {
  // INFO is not a valid level, as names are lower case, yet --version still wins over that error.
  for (auto args :
       {std::vector<const char*>{"--version"},
        std::vector<const char*>{"--log.level=INFO", "--version"}}) {
    auto version = std::get<CommandLineExit>(Parse(args));
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.on_stdout);
    EXPECT_TRUE(version.text.starts_with("tolvaren-proxy, version "))
        << version.text;
  }
  // Help wins, on standard error.
  auto help = std::get<CommandLineExit>(Parse({"--version", "-h"}));
  EXPECT_FALSE(help.on_stdout);
  EXPECT_TRUE(help.text.starts_with("usage: ")) << help.text;
}

// --help-long is --help by another name; --help-man is the page that the
// package installs as tolvaren-proxy(1), on standard output for redirection.
TEST(ParseOptionsTest, HelpLongAndManualPage) {
  const auto help = std::get<CommandLineExit>(Parse({"--help"}));
  const auto long_help = std::get<CommandLineExit>(Parse({"--help-long"}));
  EXPECT_EQ(long_help.status, 0);
  EXPECT_FALSE(long_help.on_stdout);
  EXPECT_EQ(long_help.text, help.text);
  // The help text does not list its own variants, --help-long and --help-man.
  EXPECT_EQ(help.text.find("  --help-"), std::string::npos) << help.text;

  // The bad level shows that --help-man, too, comes before the checking of values.
  const auto man =
      std::get<CommandLineExit>(Parse({"--help-man", "--log.level=INFO"}));
  EXPECT_EQ(man.status, 0);
  EXPECT_TRUE(man.on_stdout);
  // Every listed option has its entry.
  for (const char* entry :
       {"\\fB\\-\\-registration.timeout\\fR=\\fI5m\\fR\n",
        "\\fB\\-\\-web.listen\\-address\\fR=\\fI\":8080\"\\fR\n",
        "\\fB\\-\\-version\\fR\n",
        "\\fB\\-\\-web.config.file\\fR=\\fI\"\"\\fR\n",
        "\\fB\\-\\-log.format\\fR=\\fIlogfmt\\fR\n"}) {
    EXPECT_NE(man.text.find(entry), std::string::npos) << entry << man.text;
  }
  // The leading newline matters: roff recognises a request such as .TH only at the start of a
  // line.
  EXPECT_NE(man.text.find("\n.TH TOLVAREN\\-PROXY 1 \""), std::string::npos)
      << man.text;
  EXPECT_NE(
      man.text.find("\ntolvaren\\-proxy \\- scrape relay for Prometheus\n"),
      std::string::npos)
      << man.text;
}

TEST(ParseOptionsTest, HelpAndErrorsEndStartUp) {
  // "x" is no duration, but --help ends parsing with status 0 before that counts as an error.
  auto help =
      std::get<CommandLineExit>(Parse({"--help", "--scrape.max-timeout=x"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.text.starts_with("usage: tolvaren-proxy [<flags>]\n"))
      << help.text;

  auto error = std::get<CommandLineExit>(Parse({"--log.level=INFO"}));
  EXPECT_EQ(error.status, 1);
  EXPECT_EQ(
      error.text,
      "tolvaren-proxy: error: unrecognized log level \"INFO\", try --help\n");

  // With an empty argv[0] the relay still names itself; with none at all the
  // defaults apply.
  const char* empty_name[] = {"", "--bogus", nullptr};
  // The count of 2 covers the empty name and --bogus, not the closing null pointer.
  error = std::get<CommandLineExit>(ParseOptions(2, empty_name));
  EXPECT_EQ(error.text,
            "tolvaren-proxy: error: unknown long flag '--bogus', try --help\n");
  // With a count of 0 the null argv must not be read at all.
  EXPECT_TRUE(std::holds_alternative<Options>(ParseOptions(0, nullptr)));
}

}  // namespace
}  // namespace tolvaren
