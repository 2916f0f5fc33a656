#include "platform/sync/cancel_token.h"

#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <mutex>

#include "platform/sync/channel.h"

namespace tolvaren::platform::sync {

namespace asio = boost::asio;

namespace {

// now + timeout without overflow: a huge timeout means "practically never".
CancelToken::TimePoint saturatingAdd(CancelToken::TimePoint now,
                                     Duration timeout) {
  using Rep = CancelToken::TimePoint::rep;
  Rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(),
                             &sum)) {
    return timeout.count() > 0 ? CancelToken::TimePoint::max()
                               : CancelToken::TimePoint::min();
  }
  return CancelToken::TimePoint(CancelToken::TimePoint::duration(sum));
}

}  // namespace

std::shared_ptr<CancelToken> CancelToken::Make(
    const std::shared_ptr<CancelToken>& parent) {
  std::shared_ptr<CancelToken> token = New();
  if (parent) {
    token->deadline_ = parent->deadline_;
    token->Link(parent);
  }
  return token;
}

std::shared_ptr<CancelToken> CancelToken::WithTimeout(
    const asio::any_io_executor& ex, const std::shared_ptr<CancelToken>& parent,
    Duration timeout) {
  std::shared_ptr<CancelToken> token = New();
  TimePoint deadline = saturatingAdd(std::chrono::steady_clock::now(), timeout);
  bool parent_first =
      parent && parent->deadline_ && *parent->deadline_ <= deadline;
  token->deadline_ = parent_first ? parent->deadline_ : deadline;
  // A parent that has fired already decides the reason, as it would have had
  // it fired a moment later.
  if (parent) {
    token->Link(parent);
    if (token->Done()) return token;
  }
  if (timeout <= Duration::zero()) {
    token->Fire(Reason::kDeadlineExceeded);
    return token;
  }
  if (parent_first) return token;
  std::lock_guard lock(token->mu_);
  if (token->Done()) return token;
  token->timer_ = std::make_unique<asio::steady_timer>(ex, deadline);
  std::weak_ptr<CancelToken> weak = token;
  token->timer_->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->Fire(Reason::kDeadlineExceeded);
  });
  return token;
}

void CancelToken::Link(const std::shared_ptr<CancelToken>& parent) {
  std::weak_ptr<CancelToken> weak = weak_from_this();
  // The parent calls this from its own Fire, so the raw pointer is alive.
  CancelToken* p = parent.get();
  SubscriptionId id = parent->Subscribe([weak, p] {
    if (auto t = weak.lock()) t->Fire(p->reason());
  });
  if (id == 0) return;
  std::lock_guard lock(mu_);
  if (Done()) return;  // fired meanwhile; the parent already forgot us
  parent_ = parent;
  parent_subscription_ = id;
}

CancelToken::~CancelToken() {
  if (parent_) parent_->Unsubscribe(parent_subscription_);
}

std::string_view CancelToken::Error() const {
  switch (reason()) {
    case Reason::kCanceled:
      return "context canceled";
    case Reason::kDeadlineExceeded:
      return "context deadline exceeded";
    case Reason::kNone:
      break;
  }
  return {};
}

void CancelToken::Fire(Reason reason) {
  std::vector<std::pair<SubscriptionId, Callback>> callbacks;
  std::unique_ptr<asio::steady_timer> timer;
  std::shared_ptr<CancelToken> parent;
  SubscriptionId parent_subscription = 0;
  {
    std::lock_guard lock(mu_);
    if (Done()) return;
    reason_.store(reason, std::memory_order_release);
    callbacks.swap(callbacks_);
    timer.swap(timer_);
    parent.swap(parent_);
    parent_subscription = parent_subscription_;
  }
  // Outside the lock: the timer's handler holds only a weak reference, and a
  // long-lived parent should not keep a callback for a token that is done.
  if (timer) timer->cancel();
  if (parent) parent->Unsubscribe(parent_subscription);
  for (auto& [id, cb] : callbacks) cb();
}

CancelToken::SubscriptionId CancelToken::Subscribe(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!Done()) {
      auto id = next_id_++;
      callbacks_.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

bool CancelToken::Unsubscribe(SubscriptionId id) {
  if (id == 0) return false;
  std::lock_guard lock(mu_);
  return std::erase_if(callbacks_, [id](const auto& entry) {
           return entry.first == id;
         }) != 0;
}

asio::awaitable<void> CancelToken::Wait() {
  if (Done()) co_return;
  // A take on a channel that nobody offers to ends only by this token.
  auto never = std::make_shared<Channel<bool>>();
  co_await never->Take(shared_from_this());
}

}  // namespace tolvaren::platform::sync
