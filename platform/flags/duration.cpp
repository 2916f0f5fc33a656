#include "platform/flags/duration.h"

#include <cstdint>
#include <utility>

namespace tolvaren::platform::flags {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// Double-quotes a text for an error message. Quotes and backslashes get a
// backslash; control and non-ASCII bytes are written as \xNN, so that the
// message stays on one line whatever the argument holds.
std::string QuoteForError(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) {
  return Error{"time: invalid duration " + QuoteForError(orig)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitNanoseconds(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, ns] : kUnits) {
    if (name == unit) return ns;
  }
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return Invalid(orig);

  std::uint64_t total = 0;  // magnitude, at most 2^63
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return Invalid(orig);

    // Whole part; anything past 2^63 cannot be a valid count of any unit.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return Invalid(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(orig);
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);

    // Fraction; digits beyond what 63 bits hold only stop adding precision.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < text.size() && IsDigit(text[i]); ++i) {
        if (saturated) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        const std::uint64_t next =
            fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (next > kMaxMagnitude) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      text.remove_prefix(i);
    }
    // A point without digits on either side, as in ".s".
    if (!has_whole && !has_fraction) return Invalid(orig);

    // The unit runs up to the next digit or point.
    i = 0;
    while (i < text.size() && text[i] != '.' && !IsDigit(text[i])) ++i;
    if (i == 0) {
      return Error{"time: missing unit in duration " + QuoteForError(orig)};
    }
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const std::uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return Error{"time: unknown unit " + QuoteForError(unit_text) +
                   " in duration " + QuoteForError(orig)};
    }

    if (whole > kMaxMagnitude / unit) return Invalid(orig);
    std::uint64_t group = whole * unit;
    if (fraction > 0) {
      // Double keeps nanosecond accuracy here: the fraction of one hour is
      // below 3.6e12 ns.
      group += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (group > kMaxMagnitude) return Invalid(orig);
    }
    total += group;
    if (total > kMaxMagnitude) return Invalid(orig);
  }
  if (negative) {
    // Two's complement: 2^63 negated is INT64_MIN.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  if (total > kMaxMagnitude - 1) return Invalid(orig);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built right to left in a fixed buffer, largest form
  // "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;

  // Writes the fraction of v below 10^prec (dropping trailing zeros) and
  // returns v / 10^prec.
  auto put_fraction = [&](std::uint64_t v, int prec) {
    bool printed = false;
    for (int k = 0; k < prec; ++k) {
      const char digit = static_cast<char>('0' + v % 10);
      printed = printed || digit != '0';
      if (printed) buf[--w] = digit;
      v /= 10;
    }
    if (printed) buf[--w] = '.';
    return v;
  };
  auto put_int = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1'000'000'000) {
    // Below one second: a smaller unit, so that "1.5ms" rather than "0.0015s".
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      const std::string_view micro = "\u00b5";
      w -= micro.size();
      micro.copy(buf + w, micro.size());
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = put_fraction(u, prec);
    put_int(u);
  } else {
    buf[--w] = 's';
    u = put_fraction(u, 9);
    put_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      put_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        put_int(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tolvaren::platform::flags
