#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <optional>

namespace tolvaren::platform::http {

/// The read deadlines of one event loop's connections. A connection arms a
/// deadline whenever it waits for a request and clears it once the head is
/// in: thousands of times a second under load. With a timer per wait, each
/// of those went through the loop's timer queue twice and completed a
/// cancelled wait; here it links or unlinks a list entry. Deadlines armed with
/// one bound fall in the order they were armed, so each bound keeps a list
/// in that order and one timer, set no later than the list's first deadline
/// and moved on only when it fires: a deadline is never missed or late, and
/// the timer wakes about once per bound.
///
/// One per event loop (a service of its io_context), used on that loop's
/// thread only.
class ReadDeadlines : public boost::asio::execution_context::service {
 public:
  using key_type = ReadDeadlines;
  static boost::asio::execution_context::id id;
  using Clock = std::chrono::steady_clock;

 private:
  struct Lane;

 public:
  /// An armed deadline, kept inside what it bounds; unlinked when destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   protected:
    ~Entry() { Clear(*this); }
    /// The deadline has passed; the entry is no longer armed.
    virtual void Expired() = 0;

   private:
    friend class ReadDeadlines;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Lane* lane_ = nullptr;  // the bound it is armed with; null: not armed
    Clock::time_point at_{};
  };

  /// The deadlines of the loop that `executor` runs on.
  static ReadDeadlines& Of(const boost::asio::any_io_executor& executor);

  explicit ReadDeadlines(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  /// Arms `entry` to expire `bound` from now, replacing whatever it was armed
  /// with; a bound of zero or less leaves it unarmed.
  void Arm(Entry& entry, std::chrono::nanoseconds bound);
  /// Unarms `entry`; nothing when it is not armed.
  static void Clear(Entry& entry);

 private:
  // The deadlines armed with one bound, in the order they fall.
  struct Lane {
    std::chrono::nanoseconds bound;
    Entry* head = nullptr;
    Entry* tail = nullptr;
    std::optional<boost::asio::steady_timer> timer;
    bool timer_set = false;  // a wait on `timer` is pending
  };

  void shutdown() override;
  Lane& LaneOf(std::chrono::nanoseconds bound);
  void SetTimer(Lane& lane);
  void OnTimer(Lane& lane);

  std::optional<boost::asio::any_io_executor> executor_;
  std::list<Lane> lanes_;  // a few: one per bound in use
};

}  // namespace tolvaren::platform::http
