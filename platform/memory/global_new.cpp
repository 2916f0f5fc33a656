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
// Set once the thread's cache is released at its exit: the thread's last
// frees (other thread_local objects' destructors) go to the heap.
constinit thread_local bool exited = false;
constinit thread_local bool registered = false;

struct ReleaseAtExit {
  ~ReleaseAtExit() {
    blocks.Release();
    exited = true;
  }
};

// The thread's cache, released when the thread ends: a thread that only
// frees (another thread's blocks) fills it as well.
SmallBlocks& Blocks() {
  if (!registered) {
    registered = true;
    static thread_local ReleaseAtExit release;
    (void)release;
  }
  return blocks;
}

void* TryAllocate(std::size_t size) {
  if (size > SmallBlocks::kLargest || exited) {
    return std::malloc(SmallBlocks::ClassSize(size));
  }
  return Blocks().Allocate(size);
}

void* Allocate(std::size_t size) {
  while (true) {
    if (void* block = TryAllocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Free(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (exited || size > SmallBlocks::kLargest) {
    std::free(block);
    return;
  }
  Blocks().Free(block, size);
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
