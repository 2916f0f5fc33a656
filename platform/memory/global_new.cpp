// The relay's operator new and delete: blocks up to SmallBlocks::kLargest go
// through the calling thread's SmallBlocks, larger ones straight to the heap.
// Linked into the relay's executable (in sanitizer builds too, where the
// sanitizer's malloc is still below it) and its own test.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "platform/memory/small_blocks.h"

namespace {

using tolvaren::platform::memory::SmallBlocks;

constinit thread_local SmallBlocks blocks;

// kFresh until the thread first allocates or frees (its cache is then
// registered for release at its end), kExited once released: the thread's
// last frees (other thread_local objects' destructors) go to the heap.
enum class State : unsigned char { kFresh, kCaching, kExited };
constinit thread_local State state = State::kFresh;

struct ReleaseAtExit {
  ~ReleaseAtExit() {
    blocks.Release();
    state = State::kExited;
  }
};

void Register() {
  state = State::kCaching;
  static thread_local ReleaseAtExit release;
  (void)release;
}

// Everything but a cached small block: the first use on a thread, large
// blocks, a thread that ended, and the heap running out.
[[gnu::noinline]] void* AllocateSlow(std::size_t size) {
  if (state == State::kFresh) Register();
  while (true) {
    void* block = size > SmallBlocks::kLargest || state == State::kExited
                      ? std::malloc(SmallBlocks::ClassSize(size))
                      : blocks.Allocate(size);
    if (block != nullptr) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* Allocate(std::size_t size) {
  if (size <= SmallBlocks::kLargest && state == State::kCaching) [[likely]] {
    if (void* block = blocks.Allocate(size)) return block;
  }
  return AllocateSlow(size);
}

[[gnu::noinline]] void FreeSlow(void* block, std::size_t size) {
  if (state == State::kFresh) Register();
  if (state == State::kExited) {
    std::free(block);
  } else {
    blocks.Free(block, size);  // frees large blocks to the heap
  }
}

void Free(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (state == State::kCaching) [[likely]] {
    blocks.Free(block, size);
    return;
  }
  FreeSlow(block, size);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}

// Sized deletes name the size that was asked for; the others find the
// block's class from its usable size.
void operator delete(void* block, std::size_t size) noexcept {
  Free(block, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
  Free(block, size);
}
void operator delete(void* block) noexcept {
  if (block != nullptr) {
    Free(block, SmallBlocks::SizeForUsable(malloc_usable_size(block)));
  }
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
