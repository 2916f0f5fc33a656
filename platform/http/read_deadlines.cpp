#include "platform/http/read_deadlines.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tolvaren::platform::http {

namespace asio = boost::asio;

asio::execution_context::id ReadDeadlines::id;

ReadDeadlines& ReadDeadlines::Of(const asio::any_io_executor& executor) {
  auto& deadlines = asio::use_service<ReadDeadlines>(
      asio::query(executor, asio::execution::context));
  if (!deadlines.executor_) deadlines.executor_.emplace(executor);
  return deadlines;
}

void ReadDeadlines::Arm(Entry& entry, std::chrono::nanoseconds bound) {
  Clear(entry);
  if (bound.count() <= 0) return;
  const Clock::time_point now = Clock::now();
  // A bound past the clock's range never comes.
  if (bound > Clock::time_point::max() - now) return;
  Lane& lane = LaneOf(bound);
  entry.at_ = now + std::chrono::duration_cast<Clock::duration>(bound);
  entry.lane_ = &lane;
  entry.prev_ = lane.tail;
  entry.next_ = nullptr;
  (lane.tail != nullptr ? lane.tail->next_ : lane.head) = &entry;
  lane.tail = &entry;
  // A timer already set falls no later than the lane's first deadline, and
  // so no later than this one, which comes after all the others.
  if (!lane.timer_set) SetTimer(lane);
}

void ReadDeadlines::Clear(Entry& entry) {
  Lane* lane = entry.lane_;
  if (lane == nullptr) return;
  (entry.prev_ != nullptr ? entry.prev_->next_ : lane->head) = entry.next_;
  (entry.next_ != nullptr ? entry.next_->prev_ : lane->tail) = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.lane_ = nullptr;
}

ReadDeadlines::Lane& ReadDeadlines::LaneOf(std::chrono::nanoseconds bound) {
  for (Lane& lane : lanes_) {
    if (lane.bound == bound) return lane;
  }
  Lane& lane = lanes_.emplace_back();
  lane.bound = bound;
  lane.timer.emplace(*executor_);
  return lane;
}

void ReadDeadlines::SetTimer(Lane& lane) {
  lane.timer_set = true;
  lane.timer->expires_at(lane.head->at_);
  lane.timer->async_wait([this, &lane](const boost::system::error_code& ec) {
    if (ec) return;  // only at shutdown: the timer is never cancelled else
    OnTimer(lane);
  });
}

void ReadDeadlines::OnTimer(Lane& lane) {
  lane.timer_set = false;
  const Clock::time_point now = Clock::now();
  // One at a time, reading the head again: an expiry may arm or clear others.
  while (lane.head != nullptr && lane.head->at_ <= now) {
    Entry& entry = *lane.head;
    Clear(entry);
    entry.Expired();
  }
  if (lane.head != nullptr && !lane.timer_set) SetTimer(lane);
}

void ReadDeadlines::shutdown() {
  // Pending waits are dropped with the loop's other operations, uncalled;
  // entries still armed are unlinked as their connections go.
  for (Lane& lane : lanes_) lane.timer.reset();
}

}  // namespace tolvaren::platform::http
