#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::platform::flags {

/// Parses a duration: an optional sign, then groups of a decimal number with an
/// optional fraction and a unit ("h", "m", "s", "ms", "us", "µs", "μs", "ns"),
/// as in "1h30m", "1.5s" or "-5m"; "0" alone needs no unit. Fails with
/// "time: invalid duration \"...\"" (also on overflow of the nanosecond
/// count), "time: missing unit in duration \"...\"" or
/// "time: unknown unit \"...\" in duration \"...\"".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

/// The short text form of a duration: "5m0s", "1h30m0s", "1.5s", "2ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tolvaren::platform::flags
