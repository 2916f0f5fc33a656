/*
 * Pins the exact text AppendJsonString writes, quotes included, and that it adds to the output
 * string without clearing it.
 */
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::platform::text {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(JsonStringTest, EscapesHtmlSafe) {
  const Case cases[] = {
      {"", R"("")"},
      {"host-1.example.com:9100", R"("host-1.example.com:9100")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\b\f\x01\x1f", 5),
       R"("\u0000\u0008\u000c\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"\u00e9\u4e16\U0001F600\uFFFD", "\"\u00e9\u4e16\U0001F600\uFFFD\""},
      {"a\xff", R"("a\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    // The case is labelled by its wanted text, because the raw input may hold NUL or broken UTF-8.
    EXPECT_EQ(out, c.want) << "input " << c.want;
  }
}

TEST(JsonStringTest, AppendsAfterExistingText) {
  std::string out = "[{\"targets\":[";
  AppendJsonString(out, "a<b");
  EXPECT_EQ(out, R"([{"targets":["a\u003cb")");
}

}  // namespace
}  // namespace tolvaren::platform::text
