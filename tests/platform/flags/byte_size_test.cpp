/*
 * Pins which texts ParseByteSize turns into a 64-bit byte count and which it refuses, with a
 * refusal message that quotes the input back unchanged.
 */
#include "platform/flags/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tolvaren::platform::flags {
namespace {

TEST(ParseByteSizeTest, AcceptsCountsAndBinaryUnits) {
  const struct {
    std::string text;
    std::uint64_t want;
  } cases[] = {
      {"0", 0},
      {"65536", 65536},
      {"12B", 12},
      {"4KiB", 4096},
      {"64MiB", 64ull << 20},
      {"1GiB", 1ull << 30},
      {"2TiB", 2ull << 40},
      {"18446744073709551615", UINT64_MAX},
      {"16777215TiB", 16777215ull << 40},
  };
  for (const auto& c : cases) {
    auto got = ParseByteSize(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The limits are exact: 16777215TiB is (2^24 - 1) << 40 and still fits in 64 bits, while
// 16777216TiB would be 2^64, one more than the largest count.
TEST(ParseByteSizeTest, RejectsWithTheText) {
  for (std::string text :
       {"", "GiB", "-1", "1.5GiB", "1 GiB", "1gib", "1GB", "1K", "0x10",
        "18446744073709551616", "16777216TiB", "1GiBx"}) {
    auto got = ParseByteSize(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, "invalid size \"" + text + "\"");
  }
}

}  // namespace
}  // namespace tolvaren::platform::flags
