#pragma once

namespace tolvaren::platform::memory {

/// Fixes the C library's heap thresholds for a process that moves page-sized
/// bodies (hundreds of KiB) through memory many times a second. Left to adapt
/// by itself, glibc may keep mapping and unmapping every such body, or trim
/// and regrow its heap between two requests, paying page faults each time.
/// Call once at start-up, before the threads start.
void TuneHeapForBodies();

}  // namespace tolvaren::platform::memory
