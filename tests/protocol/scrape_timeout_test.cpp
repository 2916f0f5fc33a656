#include "protocol/scrape_timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tolvaren::protocol {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// A missing header and a header with an empty value are different inputs; nullopt makes the first,
// "" the second.
platform::http::HeaderSet WithTimeout(std::optional<std::string> value) {
  platform::http::HeaderSet headers;
  if (value) headers.Add(kHeader, *value);
  return headers;
}

struct RuleCase {
  std::optional<std::string> header;  // nullopt: header missing
  nanoseconds want;
};

TEST(ScrapeTimeoutTest, RuleWithMaximumFiveMinutesAndFallbackFifteenSeconds) {
  constexpr ScrapeTimeoutBounds kBounds{.fallback = 15s, .max = 5min};
  const RuleCase cases[] = {
      {std::nullopt, 15s},
      {"10", 10s},
      {"2.5", 2500ms},
      {"600", 5min},
      {"abc", 15s},
      {"", 15s},
      {"1e400", 15s},
      {"1e12", 5min},
      {"0", 0s},
      {"-3", -3s},
      {"0.0000000015", 1ns},
      {"+7", 7s},
      {".5", 500ms},
      {"5.", 5s},
      {"1E1", 10s},
      {"15e-1", 1500ms},
      {"1e-400", 0s},  // too small to hold is zero, not an error
      {" 10", 15s},
      {"10s", 15s},
      {"1e", 15s},
      {".", 15s},
      {"+-3", 15s},
      {"0x10", 15s},
      {"inf", 15s},
      {"nan", 15s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetScrapeTimeout(WithTimeout(c.header), kBounds), c.want)
        << (c.header ? *c.header : "(missing)");
    // The client reads the raw value with the same rule: " 10", "0x10" and
    // "inf" once gave it other timeouts than the relay's.
    const std::optional<std::string_view> raw =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(ScrapeTimeout(raw, kBounds), c.want)
        << (c.header ? *c.header : "(missing)");
  }
}

TEST(ScrapeTimeoutTest, FallbackIsBoundedByTheMaximum) {
  constexpr ScrapeTimeoutBounds kBounds{.fallback = 15s, .max = 10s};
  EXPECT_EQ(GetScrapeTimeout(WithTimeout(std::nullopt), kBounds), 10s);
  EXPECT_EQ(GetScrapeTimeout(WithTimeout("junk"), kBounds), 10s);
  EXPECT_EQ(GetScrapeTimeout(WithTimeout("3"), {.fallback = 15s, .max = -1s}),
            -1s);
}

TEST(ScrapeTimeoutTest, HeaderNameIsCaseInsensitiveAndTheFirstValueCounts) {
  platform::http::HeaderSet headers;
  headers.Add("x-prometheus-scrape-timeout-seconds", "4");
  headers.Add("X-PROMETHEUS-SCRAPE-TIMEOUT-SECONDS", "9");
  EXPECT_EQ(GetScrapeTimeout(headers, {.fallback = 15s, .max = 5min}), 4s);
}

TEST(ParseScrapeTimeoutTest, ErrorsAndSaturation) {
  for (std::string_view bad : {"", "abc", "1e400", "-1e400"}) {
    auto got = ParseScrapeTimeout(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_FALSE(got.error().message.empty());
  }
  const std::pair<std::string, nanoseconds> cases[] = {
      {"1e12", nanoseconds::max()},
      {"-1e12", nanoseconds::min()},
      {"9223372036.854775807", nanoseconds::max()},  // rounds up to 2^63
      {"-0.9e-9", 0ns},                              // truncated toward zero
      {"1.9e-9", 1ns},
      {"1e308", nanoseconds::max()},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseScrapeTimeout(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

}  // namespace
}  // namespace tolvaren::protocol
