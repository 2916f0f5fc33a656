/*
 * Hands every cached block back to the heap and leaves the cache empty.
 */
#include "platform/memory/small_blocks.h"

#include <cstdlib>

namespace tolvaren::platform::memory {

void SmallBlocks::Release() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (Node* node = heads_[c]) {
      // Unlink first: the link lives inside the block being freed.
      heads_[c] = node->next;
      std::free(node);
    }
    counts_[c] = 0;
  }
  cached_bytes_ = 0;
}

}  // namespace tolvaren::platform::memory
