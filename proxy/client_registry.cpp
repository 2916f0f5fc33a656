#include "proxy/client_registry.h"

#include <prometheus/gauge.h>

#include <cstdint>
#include <utility>

namespace tolvaren {

ClientRegistry::ClientRegistry(std::chrono::nanoseconds timeout,
                               prometheus::Gauge& clients, Clock clock)
    : timeout_(timeout),
      clients_(clients),
      clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now(); })) {}

void ClientRegistry::Seen(const std::string& fqdn) {
  Shard& shard = shardOf(fqdn);
  std::lock_guard lock(shard.mu);
  auto [it, made] = shard.known.try_emplace(fqdn);
  Entry& entry = it->second;
  if (made) {
    entry.fqdn = &it->first;
    clients_.Increment();
  } else {
    shard.unlink(entry);
  }
  entry.seen = clock_();
  shard.link(entry);
}

std::vector<std::string> ClientRegistry::Known() {
  const TimePoint limit = cutoff();
  std::vector<std::string> fqdns;
  fqdns.reserve(static_cast<std::size_t>(clients_.Value()));
  // One shard at a time: polls go on meanwhile in the others.
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [fqdn, entry] : shard.known) {
      if (entry.seen > limit) fqdns.push_back(fqdn);
    }
  }
  return fqdns;
}

ClientRegistry::Pass ClientRegistry::Expire() {
  const TimePoint limit = cutoff();
  Pass pass;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    const std::size_t gone = shard.expire(limit);
    // Under the lock, so the gauge never lags behind a client made since.
    if (gone > 0) clients_.Decrement(static_cast<double>(gone));
    pass.deleted += gone;
    pass.remaining += shard.known.size();
  }
  return pass;
}

void ClientRegistry::Shard::link(Entry& entry) {
  // The clock is read under mu, so a monotonic clock puts the entry last at
  // once; the walk only keeps the order whatever the clock does.
  Entry* older = newest;
  while (older != nullptr && entry.seen < older->seen) older = older->older;
  entry.older = older;
  entry.newer = older != nullptr ? older->newer : oldest;
  (entry.older != nullptr ? entry.older->newer : oldest) = &entry;
  (entry.newer != nullptr ? entry.newer->older : newest) = &entry;
}

void ClientRegistry::Shard::unlink(Entry& entry) {
  (entry.older != nullptr ? entry.older->newer : oldest) = entry.newer;
  (entry.newer != nullptr ? entry.newer->older : newest) = entry.older;
  entry.older = entry.newer = nullptr;
}

std::size_t ClientRegistry::Shard::expire(TimePoint limit) {
  // The expired entries are the oldest ones. Walking in from both ends at
  // once finds the first entry to keep at the cost of the shorter side.
  std::size_t deleted = 0, kept = 0;
  Entry* keep = oldest;
  Entry* live = newest;  // not null while an expired entry is unwalked
  while (keep != nullptr && keep->seen < limit) {
    ++deleted;
    keep = keep->newer;
    if (live->seen < limit) {  // all after it are kept, and counted
      keep = live->newer;
      deleted = known.size() - kept;
      break;
    }
    ++kept;
    live = live->older;
  }
  if (deleted == 0) return 0;
  if (deleted >= known.size() / kSweepShare) {
    // Erasing in the table's own order spares the cache misses of erasing
    // by key, which outweighs the entries kept once many go.
    std::erase_if(
        known, [limit](const auto& node) { return node.second.seen < limit; });
  } else {
    for (Entry* entry = oldest; entry != keep;) {
      Entry* next = entry->newer;
      known.erase(known.find(*entry->fqdn));
      entry = next;
    }
  }
  oldest = keep;
  (keep != nullptr ? keep->older : newest) = nullptr;
  return deleted;
}

ClientRegistry::TimePoint ClientRegistry::cutoff() const {
  // Saturates, so that no option value, however large, wraps the clock.
  std::int64_t now = clock_().time_since_epoch().count();
  std::int64_t result;
  if (__builtin_sub_overflow(now, timeout_.count(), &result)) {
    return timeout_.count() > 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(TimePoint::duration(result));
}

}  // namespace tolvaren
