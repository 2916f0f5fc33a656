#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tolvaren::platform::memory {

/// A thread's cache of freed small blocks, by size class, in front of the C
/// library's heap. A scrape allocates and frees some ninety small objects
/// (coroutine frames, operations, strings, header sets) with fifty or more
/// scrapes in flight per thread: more of each size than glibc's per-thread
/// cache keeps (seven), so most frees and allocations went to the shared
/// heap, its lock and its consolidation. This cache keeps up to
/// kBlocksPerClass blocks of each class and kMaxBytes in all, so that its
/// memory is bounded per thread and not per connection; the blocks
/// themselves are the heap's, sized as the heap would size them (a multiple
/// of 16 bytes), so that a block held by a waiting connection costs what it
/// did without the cache.
///
/// Not thread-safe: one per thread. A block may be freed on another thread
/// than the one that allocated it; it then joins that thread's cache.
class SmallBlocks {
 public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargest = 1024;  // larger: the heap's own
  static constexpr std::size_t kBlocksPerClass = 128;
  static constexpr std::size_t kMaxBytes = 512 * 1024;

  // Trivially destructible, so that a thread's cache needs no guard on each
  // use; its owner calls Release.
  constexpr SmallBlocks() = default;
  SmallBlocks(const SmallBlocks&) = delete;
  SmallBlocks& operator=(const SmallBlocks&) = delete;

  /// The heap's size for a block of `size` bytes: sizes up to kLargest
  /// rounded up to their class. Every block that Free may cache must have
  /// been allocated at least this large.
  static constexpr std::size_t ClassSize(std::size_t size) {
    return size <= kLargest
               ? (size == 0 ? kGranule
                            : (size + kGranule - 1) / kGranule * kGranule)
               : size;
  }
  /// The size class that a heap block of `usable` bytes can serve: Free
  /// takes blocks by this when their requested size is not known.
  static constexpr std::size_t SizeForUsable(std::size_t usable) {
    return usable / kGranule * kGranule;
  }

  /// A block of at least `size` bytes (up to kLargest), or null when the
  /// heap has none. Inline: it is every allocation's path.
  void* Allocate(std::size_t size) {
    const std::size_t c = ClassOf(size);
    if (Node* node = heads_[c]) {
      heads_[c] = node->next;
      --counts_[c];
      cached_bytes_ -= (c + 1) * kGranule;
      return node;
    }
    return std::malloc((c + 1) * kGranule);
  }
  /// Takes back a block of at least ClassSize(`size`) bytes: cached when
  /// there is room, else freed to the heap (as are blocks above kLargest).
  void Free(void* block, std::size_t size) {
    const std::size_t c = ClassOf(size);
    const std::size_t bytes = (c + 1) * kGranule;
    if (size > kLargest || counts_[c] >= kBlocksPerClass ||
        cached_bytes_ + bytes > kMaxBytes) {
      std::free(block);
      return;
    }
    heads_[c] = new (block) Node{heads_[c]};
    ++counts_[c];
    cached_bytes_ += bytes;
  }
  /// Frees every cached block to the heap.
  void Release();

  std::size_t cached_bytes() const { return cached_bytes_; }

 private:
  struct Node {
    Node* next;
  };
  static constexpr std::size_t kClasses = kLargest / kGranule;
  // Class i holds blocks of (i + 1) * kGranule bytes.
  static constexpr std::size_t ClassOf(std::size_t size) {
    return ClassSize(size) / kGranule - 1;
  }

  Node* heads_[kClasses] = {};
  std::uint16_t counts_[kClasses] = {};
  std::size_t cached_bytes_ = 0;
};

}  // namespace tolvaren::platform::memory
