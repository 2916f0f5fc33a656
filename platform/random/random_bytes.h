#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"

namespace tolvaren::platform::random {

/// Fills `out` with bytes from the kernel's random source. The bytes are drawn
/// in blocks into a pool of the calling thread, so that a small request (an
/// ID) costs a system call only once in many calls; no byte is handed out
/// twice. Safe from any thread. The error reads "reading random source: ...".
std::optional<Error> FillRandom(std::span<std::uint8_t> out);

}  // namespace tolvaren::platform::random
