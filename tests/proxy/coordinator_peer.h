/*
 * Gives tests a view of the Coordinator's waiting and response tables by going through its shards
 * and holding a shard's mutex while reading it.
 */
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "proxy/coordinator.h"

namespace tolvaren {

/// Reads the Coordinator's tables for tests, under their locks.
class CoordinatorPeer {
 public:
  static std::size_t Waiting(Coordinator& c) {
    return Sum(c, [](Coordinator::Shard& s) { return s.waiting.size(); });
  }
  static std::size_t Responses(Coordinator& c) {
    return Sum(c, [](Coordinator::Shard& s) { return s.responses.size(); });
  }
  static bool HasResponse(Coordinator& c, const std::string& id) {
    Coordinator::Shard& shard = c.shardOf(id);
    std::lock_guard lock(shard.mu);
    return shard.responses.contains(id);
  }
  /// The polls of `fqdn` waiting on its channel now.
  static std::size_t PollsWaiting(Coordinator& c, const std::string& fqdn) {
    // The lookup uses find, so asking about an unknown name adds no entry and gives 0.
    Coordinator::Shard& shard = c.shardOf(fqdn);
    std::lock_guard lock(shard.mu);
    auto it = shard.waiting.find(fqdn);
    return it == shard.waiting.end() ? 0 : it->second.channel->WaitingTakers();
  }

 private:
  template <typename Size>
  static std::size_t Sum(Coordinator& c, Size size) {
    // Shards are locked one after another, not together. The total is exact only if no other
    // thread changes the tables meanwhile.
    std::size_t n = 0;
    for (Coordinator::Shard& shard : c.shards_) {
      std::lock_guard lock(shard.mu);
      n += size(shard);
    }
    return n;
  }
};

}  // namespace tolvaren
