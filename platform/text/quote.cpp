#include "platform/text/quote.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text/utf8.h"

namespace tolvaren::platform::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters beyond ASCII that are escaped rather than written as they are.
// Without the full Unicode tables this approximates "printable" as: not a C1
// control, not a space separator other than the ASCII space, not a format
// character, not a surrogate, private-use character or noncharacter. Every
// other character, unassigned ones included, counts as printable.
constexpr std::array<std::pair<char32_t, char32_t>, 27> kNotPrintable{{
    {0x0080, 0x00A0},  // C1 controls, no-break space
    {0x00AD, 0x00AD},  // soft hyphen
    {0x0600, 0x0605},  // Arabic number signs
    {0x061C, 0x061C},  // Arabic letter mark
    {0x06DD, 0x06DD},  // Arabic end of ayah
    {0x070F, 0x070F},  // Syriac abbreviation mark
    {0x0890, 0x0891},  // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},  // Arabic disputed end of ayah
    {0x1680, 0x1680},  // Ogham space mark
    {0x180E, 0x180E},  // Mongolian vowel separator
    {0x2000, 0x200F},  // spaces, zero-width characters, direction marks
    {0x2028,
     0x202F},  // line and paragraph separators, embeddings, narrow space
    {0x205F, 0x2064},     // medium space, word joiner, invisible operators
    {0x2066, 0x206F},     // isolates, deprecated format characters
    {0x3000, 0x3000},     // ideographic space
    {0xD800, 0xF8FF},     // surrogates, private use
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF9, 0xFFFB},     // interlinear annotation
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0xE0001, 0xE0001},   // language tag
    {0xE0020, 0xE007F},   // tag characters
    {0xF0000, 0x10FFFF},  // supplementary private use planes
}};

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  auto it = std::upper_bound(
      kNotPrintable.begin(), kNotPrintable.end(), r,
      [](char32_t v, const auto& range) { return v < range.first; });
  if (it == kNotPrintable.begin()) return true;
  --it;
  return r > it->second;
}

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void AppendRuneEscape(std::string& out, char32_t r) {
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(r >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune rune = DecodeRune(s);
    const char32_t r = rune.value;
    if (r == kRuneError && rune.width == 1) {
      AppendByteEscape(out, static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, rune.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendByteEscape(out, static_cast<unsigned char>(r));
          } else {
            AppendRuneEscape(out, r);
          }
      }
    }
    s.remove_prefix(rune.width);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace tolvaren::platform::text
