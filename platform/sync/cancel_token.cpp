#include "platform/sync/cancel_token.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvaren::platform::sync {

namespace asio = boost::asio;

std::shared_ptr<CancelToken> CancelToken::Make() {
  return std::shared_ptr<CancelToken>(new CancelToken());
}

std::shared_ptr<CancelToken> CancelToken::WithTimeout(
    const asio::any_io_executor& ex, const std::shared_ptr<CancelToken>& parent,
    Duration timeout) {
  auto token = Make();
  if (timeout <= Duration::zero()) {
    token->Fire(Reason::kDeadlineExceeded);
    return token;
  }
  if (parent) {
    std::weak_ptr<CancelToken> weak = token;
    auto id = parent->Subscribe([weak, parent = parent.get()] {
      if (auto t = weak.lock()) t->Fire(parent->reason());
    });
    if (id != 0) {
      token->parent_ = parent;
      token->parent_subscription_ = id;
    }
    if (token->Done()) return token;
  }
  std::lock_guard lock(token->mu_);
  if (token->Done()) return token;
  token->timer_ = std::make_unique<asio::steady_timer>(ex, timeout);
  std::weak_ptr<CancelToken> weak = token;
  token->timer_->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->Fire(Reason::kDeadlineExceeded);
  });
  return token;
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
  {
    std::lock_guard lock(mu_);
    if (Done()) return;
    reason_.store(reason, std::memory_order_release);
    callbacks.swap(callbacks_);
    timer.swap(timer_);
  }
  // The timer is destroyed here, outside the lock; its handler holds only a weak reference.
  if (timer) timer->cancel();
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

void CancelToken::Unsubscribe(SubscriptionId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

asio::awaitable<void> CancelToken::Wait() {
  auto ex = co_await asio::this_coro::executor;
  if (Done()) co_return;
  // A timer that never expires by itself, moved into the past from the callback
  // on the waiter's own executor, so a fire before the wait starts is not missed.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto id = Subscribe([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Unsubscribe(id);
}

}  // namespace tolvaren::platform::sync
