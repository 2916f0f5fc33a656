#include "platform/memory/heap_tuning.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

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

}  // namespace tolvaren::platform::memory
