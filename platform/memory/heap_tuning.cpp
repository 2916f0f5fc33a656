#include "platform/memory/heap_tuning.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvaren::platform::memory {

namespace {

// Blocks up to this size come from the heap, so a body is recycled rather
// than mapped and faulted in afresh; larger ones (rare) are mapped.
constexpr int kMapThreshold = 1 << 20;
// Free memory at the top of the heap is given back once it exceeds this:
// enough to hold the bodies of a burst of scrapes in flight, small next to
// what the relay's connections cost.
constexpr int kTrimThreshold = 64 << 20;

}  // namespace

void TuneHeapForBodies() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void GiveBackFreeMemoryInBackground() {
  static std::atomic<bool> running{false};
  if (running.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::thread([] {
      GiveBackFreeMemory();
      running.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the memory stays until the next large pass.
    running.store(false, std::memory_order_release);
  }
}

}  // namespace tolvaren::platform::memory
