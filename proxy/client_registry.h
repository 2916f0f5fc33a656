#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace prometheus {
class Gauge;
}

namespace tolvaren {

/// The clients known by their polls: each client's latest poll time, and the
/// pass that forgets those that have not polled within the registration
/// timeout. Owned by the Coordinator, which runs the pass on a timer; tests
/// run it directly. Safe across threads.
class ClientRegistry {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  /// A monotonic clock; the default reads std::chrono::steady_clock.
  using Clock = std::function<TimePoint()>;
  /// What one expiry pass did.
  struct Pass {
    std::size_t deleted = 0;
    std::size_t remaining = 0;
  };

  /// `clients` (the known-clients gauge) must outlive the registry; it counts
  /// the entries, including those expired that no pass has removed yet.
  ClientRegistry(std::chrono::nanoseconds timeout, prometheus::Gauge& clients,
                 Clock clock = {});
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  /// Records that `fqdn` polled now.
  void Seen(const std::string& fqdn);
  /// The clients that polled within the timeout, in no order.
  std::vector<std::string> Known();
  /// The registry's shards, numbered from 0, for a listing that goes
  /// through them one by one.
  static constexpr std::size_t Shards() { return kShards; }
  /// Calls `each` with the FQDN of every client of shard `shard` that polled
  /// within the timeout, under that shard's lock: a listing need not copy the
  /// FQDNs first. `each` must not call into the registry.
  void VisitKnown(std::size_t shard,
                  const std::function<void(std::string_view)>& each);
  /// Removes the clients that last polled before the timeout, one shard at a
  /// time, and counts them off the gauge.
  Pass Expire();

 private:
  /// A client's FQDN in one block of its own: its length, then its bytes.
  /// Half the size of a std::string beside the node, and no second block for
  /// a name longer than the string's own room. Move-only.
  class Fqdn {
   public:
    explicit Fqdn(std::string_view text);
    Fqdn(Fqdn&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)) {}
    Fqdn& operator=(Fqdn&&) = delete;
    ~Fqdn();
    std::string_view view() const;

   private:
    char* block_;
  };

  /// A client's last poll time, linked in order of those times within its
  /// shard: the expired entries are always the oldest, so a pass finds them
  /// without a scan. An element of its shard's `known` set, whose address
  /// never changes; only the name is its key, so the rest may change in place.
  struct Entry {
    explicit Entry(std::string_view fqdn) : fqdn(fqdn) {}
    Fqdn fqdn;
    mutable TimePoint seen;
    mutable const Entry* older = nullptr;
    mutable const Entry* newer = nullptr;
  };
  /// Hashes and compares entries and names alike, so that a poll finds its
  /// entry by the name it brings, without making an entry first.
  struct ByFqdn {
    using is_transparent = void;
    static std::string_view of(std::string_view s) { return s; }
    static std::string_view of(const Entry& e) { return e.fqdn.view(); }
    template <typename T>
    std::size_t operator()(const T& t) const noexcept {
      return std::hash<std::string_view>{}(of(t));
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return of(a) == of(b);
    }
  };
  // Without a cached hash per node (the hasher is noexcept): a rehash reads
  // the names again, which is rare, and each entry is 8 bytes smaller.
  using EntrySet = std::unordered_set<Entry, ByFqdn, ByFqdn>;

  /// A share of the clients, chosen by a hash of the FQDN: polls of different
  /// clients, on different loops, seldom want the same lock. Each on its own
  /// cache lines.
  struct alignas(64) Shard {
    std::mutex mu;
    EntrySet known;                 // guarded by mu
    const Entry* oldest = nullptr;  // guarded by mu; ends of the seen order
    const Entry* newest = nullptr;  // guarded by mu

    void link(const Entry& entry);    // REQUIRES: mu held
    void unlink(const Entry& entry);  // REQUIRES: mu held
    /// Drops the entries seen before `limit`; returns how many.
    std::size_t expire(TimePoint limit);  // REQUIRES: mu held
  };
  static constexpr std::size_t kShards = 64;
  Shard& shardOf(std::string_view fqdn) {
    return shards_[std::hash<std::string_view>{}(fqdn) % kShards];
  }
  TimePoint cutoff() const;

  // An expiry pass that removes at least 1/kSweepShare of a shard's `known`
  // sweeps the whole table rather than erasing entry by entry.
  static constexpr std::size_t kSweepShare = 4;

  std::array<Shard, kShards> shards_;
  const std::chrono::nanoseconds timeout_;
  prometheus::Gauge& clients_;
  const Clock clock_;
};

}  // namespace tolvaren
