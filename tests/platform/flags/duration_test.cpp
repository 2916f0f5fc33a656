/*
 * Checks the conversion between text and nanosecond counts in both directions. One table gives
 * ParseDuration texts with the exact count wanted, a second gives it texts with the exact error
 * message, and a third drives FormatDuration and then parses the wanted text back, so the two
 * functions have to agree. Rows at the ends of the signed 64-bit range and one step beyond them
 * fix where parsing stops accepting.
 */
#include "platform/flags/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolvaren::platform::flags {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The range is not symmetric: -9223372036854775808ns is kMin and parses, while the same digits
// without the sign are one past kMax and fail.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDurationTest, Accepts) {
  // The two long fractions of an hour pin the rounding. 0.830103483285477580700h is
  // 49m48.3725398277...s and must lose the last 7, not round up to 828. 0.3333333333333333333h
  // falls a hair short of 20 minutes, yet must give 20 minutes exactly, which a cut in exact
  // integer arithmetic would miss by 1ns.
  const struct {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds{0}},
      {"-0", nanoseconds{0}},
      {"+0", nanoseconds{0}},
      {"0s", nanoseconds{0}},
      {"5m", minutes{5}},
      {"15s", seconds{15}},
      {"+2m", minutes{2}},
      {"-5m", minutes{-5}},
      {"1h30m", minutes{90}},
      {"1.5h", minutes{90}},
      {"1.5s", milliseconds{1500}},
      {"5.s", seconds{5}},
      {".5s", milliseconds{500}},
      {"1.004s", milliseconds{1004}},
      {"100.00100s", microseconds{100'001'000}},
      {"10ns", nanoseconds{10}},
      {"11us", microseconds{11}},
      {"12\u00b5s", microseconds{12}},
      {"12\u03bcs", microseconds{12}},
      {"13ms", milliseconds{13}},
      {"16h", hours{16}},
      {"10.5s4m", minutes{4} + milliseconds{10500}},
      {"-2m3.4s", -(minutes{2} + milliseconds{3400})},
      {"1h2m3s4ms5us6ns", hours{1} + minutes{2} + seconds{3} + milliseconds{4} +
                              microseconds{5} + nanoseconds{6}},
      {"0.3333333333333333333h", minutes{20}},
      {"0.830103483285477580700h",
       minutes{49} + seconds{48} + nanoseconds{372539827}},
      {"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", nanoseconds{kMax}},
      {"9223372036854775.807us", nanoseconds{kMax}},
      {"9223372036854ms775us807ns", nanoseconds{kMax}},
      {"-9223372036854775808ns", nanoseconds{kMin}},
      {"-2562047h47m16.854775808s", nanoseconds{kMin}},
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this row fails if whole numbers
  // pass through floating point.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// A sign counts only at the very front, and a unit runs up to the next digit or point, so "1h-5m"
// complains about the unit "h-". A lone "0" needs no unit, but "00" does.
TEST(ParseDurationTest, Rejects) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      // Non-ASCII and control bytes are shown as \x escapes, quotes escaped.
      {"5\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      // Overflow of the signed 64-bit nanosecond count.
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us",
       R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns",
       R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s",
       R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The streamed got->count() is evaluated only when the assertion fails, which is just when
    // there is a value to read.
    ASSERT_FALSE(got.ok()) << c.text << " parsed as " << got->count();
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(FormatDurationTest, ShortForm) {
  const struct {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{1100}, "1.1\u00b5s"},
      {microseconds{2200}, "2.2ms"},
      {milliseconds{3300}, "3.3s"},
      {seconds{15}, "15s"},
      {minutes{5}, "5m0s"},
      {minutes{4} + milliseconds{5001}, "4m5.001s"},
      {hours{5} + minutes{6} + milliseconds{7001}, "5h6m7.001s"},
      {minutes{8} + nanoseconds{1}, "8m0.000000001s"},
      {seconds{-1}, "-1s"},
      {nanoseconds{kMax}, "2562047h47m16.854775807s"},
      {nanoseconds{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Parses the wanted text, not the output, so a formatting mismatch does not also upset the
    // round trip.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace tolvaren::platform::flags
