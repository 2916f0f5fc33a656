#pragma once

namespace tolvaren::platform::memory {

/// Fixes the C library's heap thresholds for a process that moves page-sized
/// bodies (hundreds of KiB) through memory many times a second. Left to adapt
/// by itself, glibc may keep mapping and unmapping every such body, or trim
/// and regrow its heap between two requests, paying page faults each time.
/// Call once at start-up, before the threads start.
void TuneHeapForBodies();

/// Hands the C library's free memory back to the system, wherever in the
/// heap it lies (glibc's malloc_trim), so that a process that has just freed
/// much of what it held stops holding it. Takes each heap's lock in turn, for
/// a time that grows with the heap's size; a no-op elsewhere. Safe on any
/// thread.
void GiveBackFreeMemory();
/// The same on a short-lived thread of its own, so that the caller's event
/// loop does not wait for it; a call while one still runs does nothing.
void GiveBackFreeMemoryInBackground();

}  // namespace tolvaren::platform::memory
