#include "protocol/scrape_timeout.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text/quote.h"
#include "protocol/fields.h"

namespace tolvaren::protocol {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view digitsAt(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// Whether `text` is an optional sign, digits with an optional fraction (the
// digits on one side of the point may be missing, not on both), and an
// optional exponent. On success `exp10` estimates the decimal exponent of the
// leading non-zero digit (0 for a value of zero), enough to tell a number too
// large for a double from one too small.
bool plainDecimal(std::string_view text, std::int64_t& exp10) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::string_view whole = digitsAt(text, pos);
  std::string_view fraction;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    fraction = digitsAt(text, pos);
  }
  if (whole.empty() && fraction.empty()) return false;
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
    }
    std::string_view digits = digitsAt(text, pos);
    if (digits.empty()) return false;
    for (char c : digits) {
      // Far beyond any double's range already; stop growing.
      exponent =
          std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  if (pos != text.size()) return false;

  exp10 = 0;
  if (auto i = whole.find_first_not_of('0'); i != std::string_view::npos) {
    exp10 = static_cast<std::int64_t>(whole.size() - i - 1) + exponent;
  } else if (auto f = fraction.find_first_not_of('0');
             f != std::string_view::npos) {
    exp10 = -static_cast<std::int64_t>(f + 1) + exponent;
  }
  return true;
}

platform::Error parseError(std::string_view text, std::string_view why) {
  std::string message = "parsing ";
  message += kScrapeTimeoutField;
  message += " ";
  message += platform::text::Quote(text);
  message += ": ";
  message += why;
  return platform::Error{std::move(message)};
}

}  // namespace

platform::Result<std::chrono::nanoseconds> ParseScrapeTimeout(
    std::string_view text) {
  std::int64_t exp10 = 0;
  if (!plainDecimal(text, exp10)) return parseError(text, "invalid syntax");

  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  double seconds = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(),
                                   seconds, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is an error.
    if (exp10 > 0) return parseError(text, "value out of range");
    seconds = 0;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return parseError(text, "invalid syntax");
  }

  // 2^63 is exact in a double; products at or beyond it saturate.
  constexpr double kLimit = 9223372036854775808.0;
  double nanos = seconds * 1e9;
  if (nanos >= kLimit) return std::chrono::nanoseconds::max();
  if (nanos < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::chrono::nanoseconds ScrapeTimeout(std::optional<std::string_view> header,
                                       const ScrapeTimeoutBounds& bounds) {
  // Without the field there is nothing to parse (and no error text to build).
  if (!header) return std::min(bounds.fallback, bounds.max);
  auto parsed = ParseScrapeTimeout(*header);
  std::chrono::nanoseconds timeout = parsed ? *parsed : bounds.fallback;
  return std::min(timeout, bounds.max);
}

std::chrono::nanoseconds GetScrapeTimeout(
    const platform::http::HeaderSet& headers,
    const ScrapeTimeoutBounds& bounds) {
  const auto values = headers.GetAll(kScrapeTimeoutKey);
  return ScrapeTimeout(values.empty()
                           ? std::nullopt
                           : std::optional<std::string_view>(values.front()),
                       bounds);
}

}  // namespace tolvaren::protocol
