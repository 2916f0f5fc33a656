#include "platform/log/logfmt_encoder.h"

#include "platform/log/value_text.h"
#include "platform/text/json.h"
#include "platform/text/utf8.h"

namespace tolvaren::platform::log {
namespace {

using text::DecodeRune;
using text::kRuneError;

// Characters that keys drop and that make a value need quotes. U+FFFD counts
// whether it was written as such or came from invalid UTF-8.
bool IsSpecial(char32_t r) {
  return r <= ' ' || r == '=' || r == '"' || r == kRuneError;
}

void AppendKey(std::string& out, std::string_view key) {
  while (!key.empty()) {
    const auto b = static_cast<unsigned char>(key[0]);
    const text::Rune r = b < 0x80 ? text::Rune{b, 1} : DecodeRune(key);
    if (!IsSpecial(r.value)) out.append(key.substr(0, r.width));
    key.remove_prefix(r.width);
  }
}

bool NeedsQuotes(std::string_view s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    const text::Rune r = b < 0x80 ? text::Rune{b, 1} : DecodeRune(s);
    if (IsSpecial(r.value)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

void AppendQuotedValue(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      text::AppendEscapedByte(out, b);
      start = ++i;
      continue;
    }
    const text::Rune r = DecodeRune(s.substr(i));
    if (r.value == kRuneError) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = i + r.width;
    }
    i += r.width;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendValue(std::string& out, const Value& v) {
  if (v.kind() != Value::Kind::kText) {
    DigitBuffer buf;
    out += ValueText(v, buf);  // digits, or a bare null
    return;
  }
  const std::string_view s = v.text();
  if (s == "null") {
    out += "\"null\"";  // a text that reads "null", unlike an absent value
  } else if (NeedsQuotes(s)) {
    AppendQuotedValue(out, s);
  } else {
    out += s;
  }
}

}  // namespace

void AppendLogfmtLine(std::string& out, std::span<const Value> kv) {
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
    if (i > 0) out += ' ';
    DigitBuffer buf;
    AppendKey(out, ValueText(kv[i], buf));
    out += '=';
    AppendValue(out, kv[i + 1]);
  }
  out += '\n';
}

}  // namespace tolvaren::platform::log
