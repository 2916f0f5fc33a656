#include "proxy/client_registry.h"

#include <prometheus/gauge.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tolvaren {

ClientRegistry::ClientRegistry(std::chrono::nanoseconds timeout,
                               prometheus::Gauge& clients, Clock clock)
    : timeout_(timeout),
      clients_(clients),
      clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now(); })) {}

ClientRegistry::Fqdn::Fqdn(std::string_view text)
    : block_(static_cast<char*>(
          ::operator new(sizeof(std::uint32_t) + text.size()))) {
  // Seen cuts a name to what the length can say.
  const auto size = static_cast<std::uint32_t>(
      std::min<std::size_t>(text.size(), UINT32_MAX));
  std::memcpy(block_, &size, sizeof size);
  std::memcpy(block_ + sizeof size, text.data(), size);
}

ClientRegistry::Fqdn::~Fqdn() {
  if (block_ != nullptr) ::operator delete(block_);
}

std::string_view ClientRegistry::Fqdn::view() const {
  std::uint32_t size;
  std::memcpy(&size, block_, sizeof size);
  return {block_ + sizeof size, size};
}

void ClientRegistry::Seen(const std::string& fqdn) {
  // Looked up as it is kept: a name past 4 GiB (only where --web.max-body
  // allows such a poll) is known by its first 4 GiB.
  const std::string_view name = std::string_view(fqdn).substr(0, UINT32_MAX);
  Shard& shard = shardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.known.find(name);
  if (it == shard.known.end()) {
    it = shard.known.emplace(name).first;
    clients_.Increment();
  } else {
    shard.unlink(*it);
  }
  it->seen = clock_();
  shard.link(*it);
}

std::vector<std::string> ClientRegistry::Known() {
  const TimePoint limit = cutoff();
  std::vector<std::string> fqdns;
  fqdns.reserve(static_cast<std::size_t>(clients_.Value()));
  // One shard at a time: polls go on meanwhile in the others.
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const Entry& entry : shard.known) {
      if (entry.seen > limit) fqdns.emplace_back(entry.fqdn.view());
    }
  }
  return fqdns;
}

void ClientRegistry::VisitKnown(
    std::size_t shard, const std::function<void(std::string_view)>& each) {
  const TimePoint limit = cutoff();
  Shard& visited = shards_.at(shard);
  std::lock_guard lock(visited.mu);
  for (const Entry& entry : visited.known) {
    if (entry.seen > limit) each(entry.fqdn.view());
  }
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

void ClientRegistry::Shard::link(const Entry& entry) {
  // The clock is read under mu, so a monotonic clock puts the entry last at
  // once; the walk only keeps the order whatever the clock does.
  const Entry* older = newest;
  while (older != nullptr && entry.seen < older->seen) older = older->older;
  entry.older = older;
  entry.newer = older != nullptr ? older->newer : oldest;
  (entry.older != nullptr ? entry.older->newer : oldest) = &entry;
  (entry.newer != nullptr ? entry.newer->older : newest) = &entry;
}

void ClientRegistry::Shard::unlink(const Entry& entry) {
  (entry.older != nullptr ? entry.older->newer : oldest) = entry.newer;
  (entry.newer != nullptr ? entry.newer->older : newest) = entry.older;
  entry.older = entry.newer = nullptr;
}

std::size_t ClientRegistry::Shard::expire(TimePoint limit) {
  // The expired entries are the oldest ones. Walking in from both ends at
  // once finds the first entry to keep at the cost of the shorter side.
  std::size_t deleted = 0, kept = 0;
  const Entry* keep = oldest;
  const Entry* live = newest;  // not null while an expired entry is unwalked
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
    std::erase_if(known,
                  [limit](const Entry& entry) { return entry.seen < limit; });
    // The table keeps the buckets of its largest size; a fleet that shrank
    // by most of itself should not keep paying for them.
    if (known.bucket_count() > 4 * known.size() + 64) known.rehash(0);
  } else {
    for (const Entry* entry = oldest; entry != keep;) {
      const Entry* next = entry->newer;
      known.erase(known.find(entry->fqdn.view()));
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
