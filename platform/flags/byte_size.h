#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::platform::flags {

/// Parses a byte count: a decimal number with an optional unit "B", "KiB",
/// "MiB", "GiB" or "TiB", as in "1GiB" or "65536". Fails with
/// "invalid size \"...\"" (also when the count overflows 64 bits).
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace tolvaren::platform::flags
