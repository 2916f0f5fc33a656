#pragma once

#include <chrono>

#include "platform/error.h"
#include "platform/http/header_set.h"

namespace tolvaren::util {

/// The scrape timeout that "X-Prometheus-Scrape-Timeout-Seconds" (its first
/// value) gives: seconds in plain decimal notation, as whole nanoseconds
/// truncated toward zero and saturated at the ends of the 64-bit range. A
/// missing or empty header, any other notation, or a number beyond double
/// range is an error.
platform::Result<std::chrono::nanoseconds> GetHeaderTimeout(
    const platform::http::HeaderSet& headers);

/// The header's timeout, or `fallback` when it has none, bounded above by
/// `max`. Not bounded below: zero or less means "expired at once".
std::chrono::nanoseconds GetScrapeTimeout(
    std::chrono::nanoseconds max, std::chrono::nanoseconds fallback,
    const platform::http::HeaderSet& headers);

}  // namespace tolvaren::util
