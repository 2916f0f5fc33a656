#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/http/header_set.h"

namespace tolvaren::protocol {

/// The scrape timeout that a value of "X-Prometheus-Scrape-Timeout-Seconds"
/// gives: seconds in plain decimal notation, as whole nanoseconds truncated
/// toward zero and saturated at the ends of the 64-bit range. An empty text,
/// any other notation (blanks, hexadecimal, "inf", "nan"), or a number beyond
/// double range is an error.
platform::Result<std::chrono::nanoseconds> ParseScrapeTimeout(
    std::string_view text);

/// The bounds that each side's options put on a scrape's timeout.
struct ScrapeTimeoutBounds {
  /// For a scrape whose header gives no timeout that parses
  /// (--scrape.default-timeout).
  std::chrono::nanoseconds fallback;
  /// The most that any scrape gets (--scrape.max-timeout).
  std::chrono::nanoseconds max;
};

/// The scrape timeout rule, the same on both sides: the header's timeout
/// (`header`: its first value, or nothing when absent), or the fallback when
/// it has none or none that parses, bounded above by the maximum. Not
/// bounded below: zero or less means "expired at once".
std::chrono::nanoseconds ScrapeTimeout(std::optional<std::string_view> header,
                                       const ScrapeTimeoutBounds& bounds);

/// The rule over a request's fields.
std::chrono::nanoseconds GetScrapeTimeout(
    const platform::http::HeaderSet& headers,
    const ScrapeTimeoutBounds& bounds);

}  // namespace tolvaren::protocol
