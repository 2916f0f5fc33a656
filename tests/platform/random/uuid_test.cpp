/*
 * Draws a thousand ids from NewUUID and checks the layout of each one character by character,
 * keeping all of them in a set so that a repeat anywhere in the run fails.
 */
#include "platform/random/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace tolvaren::platform::random {
namespace {

// Version 4, RFC 4122 variant, canonical lower-case form, never repeated.
TEST(NewUUIDTest, IsARandomVersion4UUIDInCanonicalForm) {
  std::set<std::string> seen;
  for (int n = 0; n < 1000; ++n) {
    Result<std::string> id = NewUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u) << *id;
    for (std::size_t i = 0; i < id->size(); ++i) {
      const char c = (*id)[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(c, '-') << *id;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    EXPECT_EQ((*id)[14], '4') << *id;
    // The variant fixes this digit's top two bits to 10, leaving 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos)
        << *id;
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
}

}  // namespace
}  // namespace tolvaren::platform::random
