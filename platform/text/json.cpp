/*
 * Writes text as a quoted JSON string in one pass. Bytes that can stand as they are gather into a
 * run, which flush copies whole before each escape and once at the end. ASCII is judged byte by
 * byte and everything else through DecodeRune, so multi-byte characters are copied or escaped as a
 * unit.
 */
#include "platform/text/json.h"

#include "platform/text/utf8.h"

namespace tolvaren::platform::text {

void AppendEscapedByte(std::string& out, unsigned char b) {
  constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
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
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Leaves start alone: each caller must then move it past the bytes its escape replaces.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' &&
          b != '&') {
        ++i;
        continue;
      }
      flush();
      AppendEscapedByte(out, b);
      start = ++i;
      continue;
    }
    const Rune rune = DecodeRune(s.substr(i));
    // The width matters: a genuine U+FFFD in the input has width 3 and is copied unchanged.
    if (rune.value == kRuneError && rune.width == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid in JSON but not in JavaScript string literals.
    if (rune.value == 0x2028 || rune.value == 0x2029) {
      flush();
      out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += rune.width;
      continue;
    }
    i += rune.width;
  }
  flush();
  out += '"';
}

}  // namespace tolvaren::platform::text
