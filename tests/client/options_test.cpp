#include "client/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/relay_url.h"

namespace tolvaren::client {
namespace {

std::variant<Options, CommandLineExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/bin/tolvaren-client");
  return ParseOptions(static_cast<int>(args.size()), args.data(),
                      "host.example.org");
}

TEST(ParseOptions, DefaultsAndGivenValues) {
  auto parsed = parse({"--proxy-url=http://relay:8080/"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.fqdn, "host.example.org");
  ASSERT_EQ(o.relays.size(), 1u);
  EXPECT_EQ(o.relays[0].host, "relay");
  EXPECT_EQ(o.relays[0].port, "8080");
  EXPECT_EQ(o.log_level, platform::log::Level::kInfo);
  EXPECT_EQ(o.log_format, platform::log::Format::kLogfmt);

  parsed = parse({"--proxy-url", "http://relay", "--fqdn", "node1",
                  "--log.level=error", "--log.format=json"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  auto& o2 = std::get<Options>(parsed);
  EXPECT_EQ(o2.fqdn, "node1");
  ASSERT_EQ(o2.relays.size(), 1u);
  EXPECT_EQ(o2.relays[0].port, "80");
  EXPECT_EQ(o2.log_level, platform::log::Level::kError);
  EXPECT_EQ(o2.log_format, platform::log::Format::kJson);
}

TEST(ParseOptions, SeveralRelaysInOrder) {
  auto parsed =
      parse({"--proxy-url=http://a:8080/", "--fqdn=n", "--proxy-url",
             "http://b:8080/", "--proxy-url", "http://a:8080/second"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& relays = std::get<Options>(parsed).relays;
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0].text, "http://a:8080/");
  EXPECT_EQ(relays[1].host, "b");
  EXPECT_EQ(relays[2].Target("poll"), "/second/poll");
}

TEST(ParseOptions, VersionAndShutdownGrace) {
  // No --proxy-url needed to ask for the version.
  auto version = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(version));
  EXPECT_EQ(std::get<CommandLineExit>(version).status, 0);
  EXPECT_TRUE(std::get<CommandLineExit>(version).on_stdout);
  EXPECT_EQ(std::get<CommandLineExit>(version).text.rfind(
                "tolvaren-client, version ", 0),
            0u);

  auto parsed = parse({"--proxy-url=http://relay/"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).shutdown_grace, std::chrono::seconds(10));
  parsed = parse({"--proxy-url=http://relay/", "--shutdown-grace=250ms"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).shutdown_grace,
            std::chrono::milliseconds(250));
}

TEST(ParseOptions, HelpAndErrors) {
  auto help = parse({"-h"});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(help));
  EXPECT_EQ(std::get<CommandLineExit>(help).status, 0);
  EXPECT_EQ(std::get<CommandLineExit>(help).text.rfind(
                "usage: tolvaren-client [<flags>]", 0),
            0u);
  EXPECT_NE(std::get<CommandLineExit>(help).text.find("--proxy-url"),
            std::string::npos);

  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{},
       "tolvaren-client: error: required flag --proxy-url not provided, try "
       "--help\n"},
      {{"--proxy-url=https://relay"},
       "tolvaren-client: error: proxy URL must use http: \"https://relay\", "
       "try --help\n"},
      {{"--proxy-url=http://r", "--log.level=loud"},
       "tolvaren-client: error: unrecognized log level \"loud\", try --help\n"},
      {{"--proxy-url=http://r", "--bogus"},
       "tolvaren-client: error: unknown long flag '--bogus', try --help\n"},
      // One relay twice would have its two polls displace each other.
      {{"--proxy-url=http://r:80/", "--proxy-url=http://R/"},
       "tolvaren-client: error: proxy URL \"http://R/\" names the same relay "
       "as \"http://r:80/\", try --help\n"},
      {{"--proxy-url=http://r/", "--proxy-url=https://u:secret@r2"},
       "tolvaren-client: error: proxy URL must use http: "
       "\"https://u:xxxxx@r2\", try --help\n"},
  };
  for (const auto& [args, line] : cases) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << line;
    EXPECT_EQ(std::get<CommandLineExit>(parsed).status, 1);
    EXPECT_EQ(std::get<CommandLineExit>(parsed).text, line);
  }
}

TEST(ParseRelayUrl, HostPortAndPathPrefix) {
  struct Case {
    std::string url, host, port, host_field, poll_target;
  };
  const Case cases[] = {
      {"http://relay:8080", "relay", "8080", "relay:8080", "/poll"},
      {"http://relay/", "relay", "80", "relay", "/poll"},
      {"http://[::1]:9/prefix/", "::1", "9", "[::1]:9", "/prefix/poll"},
      {"HTTP://127.0.0.1:1/a/b", "127.0.0.1", "1", "127.0.0.1:1", "/a/b/poll"},
      {"http://u:pw@relay:8/?q", "relay", "8", "relay:8", "/poll"},
  };
  for (const auto& c : cases) {
    auto r = ParseRelayUrl(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->host_field, c.host_field) << c.url;
    EXPECT_EQ(r->Target("poll"), c.poll_target) << c.url;
  }
  // Log lines name a relay by its URL with the password masked.
  EXPECT_EQ(ParseRelayUrl("http://u:pw@relay:8/p?q")->text,
            "http://u:xxxxx@relay:8/p?q");
  EXPECT_EQ(ParseRelayUrl("http://u@relay/")->text, "http://u@relay/");
  EXPECT_EQ(ParseRelayUrl("http://u:p w@relay:x/").error().message,
            "invalid proxy URL \"http://u:xxxxx@relay:x/\"");
  for (const char* bad :
       {"", "relay:8080", "https://relay", "http:///p", "not a url"}) {
    EXPECT_FALSE(ParseRelayUrl(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tolvaren::client
