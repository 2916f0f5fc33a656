#include "platform/memory/small_blocks.h"

#include <cstdlib>
#include <new>

namespace tolvaren::platform::memory {

namespace {

// Class i holds blocks of (i + 1) * kGranule bytes.
std::size_t ClassOf(std::size_t size) {
  return SmallBlocks::ClassSize(size) / SmallBlocks::kGranule - 1;
}

}  // namespace

void* SmallBlocks::Allocate(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (Node* node = heads_[c]) {
    heads_[c] = node->next;
    --counts_[c];
    cached_bytes_ -= (c + 1) * kGranule;
    return node;
  }
  return std::malloc((c + 1) * kGranule);
}

void SmallBlocks::Free(void* block, std::size_t size) {
  if (size > kLargest) {
    std::free(block);
    return;
  }
  const std::size_t c = ClassOf(size);
  const std::size_t bytes = (c + 1) * kGranule;
  if (counts_[c] >= kBlocksPerClass || cached_bytes_ + bytes > kMaxBytes) {
    std::free(block);
    return;
  }
  heads_[c] = new (block) Node{heads_[c]};
  ++counts_[c];
  cached_bytes_ += bytes;
}

void SmallBlocks::Release() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (Node* node = heads_[c]) {
      heads_[c] = node->next;
      std::free(node);
    }
    counts_[c] = 0;
  }
  cached_bytes_ = 0;
}

}  // namespace tolvaren::platform::memory
