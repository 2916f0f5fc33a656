/*
 * Pins the text Quote returns for plain, control, non-ASCII and malformed input, and that
 * AppendQuoted puts its quoted text behind what the string already holds.
 */
#include "platform/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::platform::text {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesLikePercentQ) {
  const Case cases[] = {
      {"", R"("")"},
      {"INFO", R"("INFO")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays UTF-8, the replacement character included.
      {"h\u00e9llo \u4e16\u754c \U0001F600 \uFFFD",
       "\"h\u00e9llo \u4e16\u754c \U0001F600 \uFFFD\""},
      // Invalid UTF-8: each offending byte on its own.
      {"a\xff", R"("a\xff")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},                // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Non-printable characters beyond ASCII.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028\u2029", R"("\u200b\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\uffff", R"("\uffff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << c.want;
  }
}

TEST(QuoteTest, AppendKeepsWhatIsThere) {
  std::string out = "unrecognized log level ";
  AppendQuoted(out, "x y");
  EXPECT_EQ(out, R"(unrecognized log level "x y")");
}

}  // namespace
}  // namespace tolvaren::platform::text
