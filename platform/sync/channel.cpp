#include "platform/sync/channel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tolvaren::platform::sync::detail {

namespace asio = boost::asio;

boost::asio::execution_context::id WaitRegistry::id;

namespace {

// A fair coin for the moment when a hand-over and a fired token are both
// ready: neither may have priority. Quality hardly matters, speed does.
bool coinFlip() {
  thread_local std::uint64_t state =
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) |
      1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (state >> 32) & 1;
}

}  // namespace

namespace {
// Counts the registries ever destroyed: a thread's cached registry is stale
// once it moves, even when a new context is made at the old one's address.
std::atomic<std::uint64_t> registries_gone{0};
}  // namespace

WaitRegistry::~WaitRegistry() {
  registries_gone.fetch_add(1, std::memory_order_release);
}

WaitRegistry& RegistryOf(asio::execution_context& context) {
  // A loop's thread asks for its own context's registry at every wait; the
  // context's service lookup takes a lock and a search each time.
  thread_local asio::execution_context* cached_context = nullptr;
  thread_local WaitRegistry* cached = nullptr;
  thread_local std::uint64_t cached_gone = 0;
  const std::uint64_t gone = registries_gone.load(std::memory_order_acquire);
  if (&context != cached_context || gone != cached_gone) {
    cached = &asio::use_service<WaitRegistry>(context);
    cached_context = &context;
    cached_gone = gone;
  }
  return *cached;
}

void WaitRegistry::Add(WaitNode* node) {
  std::lock_guard lock(mu_);
  node->reg_prev = nullptr;
  node->reg_next = head_;
  if (head_ != nullptr) head_->reg_prev = node;
  head_ = node;
}

void WaitRegistry::Remove(WaitNode* node) {
  std::lock_guard lock(mu_);
  if (node->reg_prev != nullptr) {
    node->reg_prev->reg_next = node->reg_next;
  } else {
    head_ = node->reg_next;
  }
  if (node->reg_next != nullptr) node->reg_next->reg_prev = node->reg_prev;
  node->reg_prev = node->reg_next = nullptr;
}

void WaitRegistry::shutdown() {
  // Channel locks come before this one, so collect first and let go.
  std::vector<WaitNode*> nodes;
  {
    std::lock_guard lock(mu_);
    for (WaitNode* node = head_; node != nullptr; node = node->reg_next) {
      node->AddRef();
      nodes.push_back(node);
    }
  }
  for (WaitNode* node : nodes) {
    node->channel->Abandon(node);
    node->Release();
  }
}

void ChannelBase::Queue::PushBack(WaitNode* node) {
  node->prev = tail;
  node->next = nullptr;
  if (tail != nullptr) {
    tail->next = node;
  } else {
    head = node;
  }
  tail = node;
}

WaitNode* ChannelBase::Queue::PopFront() {
  WaitNode* node = head;
  if (node != nullptr) Remove(node);
  return node;
}

void ChannelBase::Queue::Remove(WaitNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail = node->prev;
  }
  node->prev = node->next = nullptr;
}

void ChannelBase::Start(WaitNode* node) {
  if (node->token) {
    // Subscribed before the node is queued, so a fire is never missed; a fire
    // that comes first only marks the node (kNew) and is decided below.
    node->AddRef();
    node->subscription = node->token->Subscribe([node] {
      node->channel->OnTokenFired(node);
      node->Release();
    });
  }
  WaitNode* peer = nullptr;
  bool finished = true;
  {
    std::lock_guard lock(mu_);
    Queue& peers =
        QueueOf(node->side == Side::kOffer ? Side::kTake : Side::kOffer);
    bool pass =
        peers.head != nullptr && (!node->cancel_requested || coinFlip());
    if (pass) {
      peer = peers.PopFront();
      peer->registry->Remove(peer);
      if (node->side == Side::kOffer) {
        Transfer(*node, *peer);
      } else {
        Transfer(*peer, *node);
      }
      peer->state = WaitNode::State::kDone;
      node->state = WaitNode::State::kDone;
    } else if (node->cancel_requested) {
      node->state = WaitNode::State::kCanceled;
    } else {
      QueueOf(node->side).PushBack(node);
      node->registry->Add(node);
      node->state = WaitNode::State::kWaiting;
      finished = false;
    }
  }
  if (peer != nullptr) Finish(peer, WaitNode::Resume::kDispatch);
  if (finished) Finish(node, WaitNode::Resume::kPost);
}

std::size_t ChannelBase::WaitingTakers() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (WaitNode* node = takers_.head; node != nullptr; node = node->next) ++n;
  return n;
}

WaitNode* ChannelBase::ClaimTaker() {
  std::lock_guard lock(mu_);
  WaitNode* taker = takers_.PopFront();
  if (taker == nullptr) return nullptr;
  taker->registry->Remove(taker);
  taker->state = WaitNode::State::kDone;
  return taker;
}

WaitNode* ChannelBase::ClaimOffer() {
  std::lock_guard lock(mu_);
  WaitNode* offer = offers_.PopFront();
  if (offer == nullptr) return nullptr;
  offer->registry->Remove(offer);
  offer->state = WaitNode::State::kDone;
  return offer;
}

void ChannelBase::Finish(WaitNode* node, WaitNode::Resume how) {
  if (node->token && node->token->Unsubscribe(node->subscription)) {
    node->Release();  // the callback's reference; it will never run
  }
  node->Complete(how);
  node->Release();
}

void ChannelBase::OnTokenFired(WaitNode* node) {
  {
    std::lock_guard lock(mu_);
    if (node->state == WaitNode::State::kNew) {
      node->cancel_requested = true;
      return;
    }
    if (node->state != WaitNode::State::kWaiting) return;
    QueueOf(node->side).Remove(node);
    node->registry->Remove(node);
    node->state = WaitNode::State::kCanceled;
  }
  // The token no longer holds the callback: nothing to unsubscribe.
  node->Complete(WaitNode::Resume::kPost);
  node->Release();
}

void ChannelBase::Abandon(WaitNode* node) {
  {
    std::lock_guard lock(mu_);
    if (node->state != WaitNode::State::kWaiting) return;
    QueueOf(node->side).Remove(node);
    node->registry->Remove(node);
    node->state = WaitNode::State::kAbandoned;
  }
  if (node->token && node->token->Unsubscribe(node->subscription)) {
    node->Release();
  }
  node->Abandon();
  node->Release();
}

}  // namespace tolvaren::platform::sync::detail
