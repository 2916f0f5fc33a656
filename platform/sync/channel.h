#pragma once

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/sync/cancel_token.h"
#include "platform/sync/small_mutex.h"

namespace tolvaren::platform::sync {

namespace detail {

class ChannelBase;
class WaitRegistry;

enum class Side : std::uint8_t { kOffer, kTake };

/// One party waiting on a channel. Reference-counted: one reference for the
/// wait until it is completed, one for the token callback until that has run
/// or been dropped. The channel's queue and the registry hold plain pointers,
/// valid while the state is kWaiting. Fields are guarded as marked.
class WaitNode {
 public:
  enum class State : std::uint8_t {
    kNew,
    kWaiting,
    kDone,
    kCanceled,
    kAbandoned
  };

  WaitNode(std::shared_ptr<ChannelBase> channel, Side side,
           std::shared_ptr<CancelToken> token)
      : channel(std::move(channel)), token(std::move(token)), side(side) {}
  virtual ~WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // How a completed waiter is resumed.
  enum class Resume : std::uint8_t {
    // Queued on its executor: for a party completed by its own start, or by
    // a token, whose caller may still be using what the waiter could free.
    kPost,
    // At once on this thread when the waiter's executor is this thread's
    // event loop, else posted to the waiter's own loop: for a waiting party
    // that another's offer or take completes. Spares a hand-over between
    // parties of one loop a queued handler.
    kDispatch,
  };

  // Hands the outcome (by `state`) to the waiter. Called once, without
  // locks, by whoever moved the node out of kWaiting or kNew.
  virtual void Complete(Resume how) = 0;
  // Destroys the waiter's handler without resuming it (io_context shutdown).
  virtual void Abandon() = 0;

  const std::shared_ptr<ChannelBase> channel;
  const std::shared_ptr<CancelToken> token;
  CancelToken::SubscriptionId subscription = 0;
  WaitRegistry* registry = nullptr;
  WaitNode* prev = nullptr;  // channel queue; guarded by the channel's mutex
  WaitNode* next = nullptr;
  WaitNode* reg_prev =
      nullptr;  // registry list; guarded by the registry's mutex
  WaitNode* reg_next = nullptr;
  State state = State::kNew;      // guarded by the channel's mutex
  bool cancel_requested = false;  // the token fired while kNew
  const Side side;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

/// A waiting party's value: what it offers, or what it received.
template <typename T>
class ValueNode : public WaitNode {
 public:
  using WaitNode::WaitNode;
  std::optional<T> value;  // an offer's value, or what a take received
};

/// Every wait pending on one execution context, so that its shutdown can
/// destroy their handlers (and so the waiting coroutines) as it does its own
/// pending operations. One per context, owned by it; safe across threads.
class WaitRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  ~WaitRegistry() override;

  void Add(WaitNode* node);
  void Remove(WaitNode* node);

 private:
  void shutdown() override;

  std::mutex mu_;
  WaitNode* head_ = nullptr;  // guarded by mu_
};

/// The queues and the pairing of a channel, apart from the value type.
/// Owned as the Channel; safe across threads.
class ChannelBase : public std::enable_shared_from_this<ChannelBase> {
 public:
  virtual ~ChannelBase() = default;

  /// The takes waiting now (for tests and introspection; may change at once).
  std::size_t WaitingTakers();

 protected:
  // Pairs `node` with the counterpart that has waited longest, or queues it,
  // or completes it as canceled when its token has fired.
  void Start(WaitNode* node);
  // Claims the taker that has waited longest, or returns null. The caller
  // gives it a value and then calls Finish.
  WaitNode* ClaimTaker();
  // Claims the offer that has waited longest, or returns null. The caller
  // takes its value and then calls Finish.
  WaitNode* ClaimOffer();
  static void Finish(WaitNode* node, WaitNode::Resume how);

 private:
  friend class WaitRegistry;

  struct Queue {
    WaitNode* head = nullptr;
    WaitNode* tail = nullptr;
    void PushBack(WaitNode* node);
    WaitNode* PopFront();
    void Remove(WaitNode* node);
  };

  virtual void Transfer(WaitNode& offer, WaitNode& take) = 0;
  void OnTokenFired(WaitNode* node);
  void Abandon(WaitNode* node);
  Queue& QueueOf(Side side) { return side == Side::kOffer ? offers_ : takers_; }

  SmallMutex mu_;
  Queue offers_;  // guarded by mu_
  Queue takers_;  // guarded by mu_
};

WaitRegistry& RegistryOf(boost::asio::execution_context& context);

/// A waiting party with its completion handler; owned by its references.
template <typename T, Side kSide, typename Handler>
class HandlerNode final : public ValueNode<T> {
 public:
  HandlerNode(Handler handler, std::shared_ptr<ChannelBase> channel,
              std::shared_ptr<CancelToken> token)
      : ValueNode<T>(std::move(channel), kSide, std::move(token)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(
            boost::asio::get_associated_executor(*handler_),
            boost::asio::execution::outstanding_work.tracked)) {
    boost::asio::execution_context& context =
        boost::asio::query(*work_, boost::asio::execution::context);
    this->registry = &RegistryOf(context);
  }

  void Complete(WaitNode::Resume how) override {
    auto ex = boost::asio::get_associated_executor(*handler_);
    bool done = this->state == WaitNode::State::kDone;
    auto run = [&](auto&& completion) {
      if (how == WaitNode::Resume::kDispatch) {
        boost::asio::dispatch(ex, std::move(completion));
      } else {
        boost::asio::post(ex, std::move(completion));
      }
    };
    // Moved out first: nothing of the node is touched once the waiter runs.
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto work = std::move(*work_);
    work_.reset();
    if constexpr (kSide == Side::kTake) {
      std::optional<T> received;
      if (done) received = std::move(this->value);
      run(boost::asio::append(std::move(handler), std::move(received)));
    } else {
      run(boost::asio::append(std::move(handler), done));
    }
  }

  void Abandon() override {
    handler_.reset();
    work_.reset();
  }

 private:
  std::optional<Handler> handler_;
  // Keeps the context's run() going while the party waits, as a pending
  // operation of the context's own would.
  std::optional<std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>>
      work_;
};

}  // namespace detail

/// An unbuffered hand-over point: a value passes only from an offer to a
/// take that meet. Waiting offers and waiting takes are each served in the
/// order they began to wait; every wait races a cancellation token (null:
/// never fires), and when both are ready at once either may win. A waiting
/// party is a suspended handler, no thread; the party that meets it may
/// resume it on its own thread before its offer or take (or TryOffer) has
/// returned, so callers hold no lock across these calls. Shared by its users
/// (make it with std::make_shared; each waiting party holds it); safe across
/// threads.
template <typename T>
class Channel final : public detail::ChannelBase {
 public:
  /// Waits until a take receives `value` (true) or `token` fires (false).
  template <typename CompletionToken = boost::asio::deferred_t>
  auto Offer(T value, std::shared_ptr<CancelToken> token,
             CompletionToken&& completion = {}) {
    return boost::asio::async_initiate<CompletionToken, void(bool)>(
        [self = shared_from_this()](auto handler, T value,
                                    std::shared_ptr<CancelToken> token) {
          auto* node = new detail::HandlerNode<T, detail::Side::kOffer,
                                               decltype(handler)>(
              std::move(handler), self, std::move(token));
          node->value = std::move(value);
          static_cast<Channel&>(*self).Start(node);
        },
        completion, std::move(value), std::move(token));
  }

  /// Waits until an offer arrives (its value) or `token` fires (nullopt).
  template <typename CompletionToken = boost::asio::deferred_t>
  auto Take(std::shared_ptr<CancelToken> token,
            CompletionToken&& completion = {}) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [self = shared_from_this()](auto handler,
                                    std::shared_ptr<CancelToken> token) {
          auto* node = new detail::HandlerNode<T, detail::Side::kTake,
                                               decltype(handler)>(
              std::move(handler), self, std::move(token));
          static_cast<Channel&>(*self).Start(node);
        },
        completion, std::move(token));
  }

  /// Hands `value` to the take that has waited longest, if one waits; else
  /// does nothing. Never waits. True if a take received it.
  bool TryOffer(T value) {
    detail::WaitNode* taker = ClaimTaker();
    if (taker == nullptr) return false;
    static_cast<detail::ValueNode<T>*>(taker)->value = std::move(value);
    Finish(taker, detail::WaitNode::Resume::kDispatch);
    return true;
  }

  /// Takes the value of the offer that has waited longest, if one waits;
  /// else returns nothing. Never waits. The offer completes as taken, resumed
  /// on its own executor after this returns.
  std::optional<T> TryTake() {
    detail::WaitNode* offer = ClaimOffer();
    if (offer == nullptr) return std::nullopt;
    std::optional<T> value =
        std::move(static_cast<detail::ValueNode<T>*>(offer)->value);
    Finish(offer, detail::WaitNode::Resume::kPost);
    return value;
  }

 private:
  void Transfer(detail::WaitNode& offer, detail::WaitNode& take) override {
    static_cast<detail::ValueNode<T>&>(take).value =
        std::move(static_cast<detail::ValueNode<T>&>(offer).value);
  }
};

}  // namespace tolvaren::platform::sync
