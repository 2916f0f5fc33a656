#include "platform/text/space.h"

#include <gtest/gtest.h>

namespace tolvaren::platform::text {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  node1\n", "node1"},
      {"node 1", "node 1"},
      {"\xc2\x85node\xc2\xa0", "node"},          // U+0085, U+00A0
      {"\xe3\x80\x80node\xe2\x80\xa8", "node"},  // U+3000, U+2028
      {"\xe2\x80\x8anode\xe2\x80\x8b",
       "node\xe2\x80\x8b"},  // U+200A is space, U+200B is not
      {"\xa0node\x85",
       "\xa0node\x85"},            // lone continuation bytes are not space
      {"\xc2 node", "\xc2 node"},  // a cut sequence is not space
      {"n\xc2\xa0", "n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tolvaren::platform::text
