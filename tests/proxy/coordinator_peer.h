#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "proxy/coordinator.h"

namespace tolvaren {

/// Reads the Coordinator's tables for tests, under its lock.
class CoordinatorPeer {
 public:
  static std::size_t Waiting(Coordinator& c) {
    std::lock_guard lock(c.mu);
    return c.waiting.size();
  }
  static std::size_t Responses(Coordinator& c) {
    std::lock_guard lock(c.mu);
    return c.responses.size();
  }
  static bool HasResponse(Coordinator& c, const std::string& id) {
    std::lock_guard lock(c.mu);
    return c.responses.contains(id);
  }
  /// The polls of `fqdn` waiting on its channel now.
  static std::size_t PollsWaiting(Coordinator& c, const std::string& fqdn) {
    std::lock_guard lock(c.mu);
    auto it = c.waiting.find(fqdn);
    return it == c.waiting.end() ? 0 : it->second.channel->WaitingTakers();
  }
};

}  // namespace tolvaren
