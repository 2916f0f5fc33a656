/*
 * Ties a connection's socket waits and its read deadline to what they were started for. Begin and
 * End change the request number in a state that pending waits share, so a wait that completes late
 * sees another number, or a null owner, and returns without calling back.
 */
#include "platform/http/peer_watch.h"

namespace tolvaren::platform::http {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

PeerWatch::PeerWatch(Owner& owner) : state_(std::make_shared<State>()) {
  state_->owner = &owner;
}

PeerWatch::~PeerWatch() { state_->owner = nullptr; }

void PeerWatch::Begin() { state_->request = ++requests_; }

void PeerWatch::End() { state_->request = 0; }

void PeerWatch::Wait(net::StreamSocket& socket, bool emptied) {
  // Captures the shared state and not `this`, as the wait may complete after the watch is
  // destroyed.
  socket.WaitReadable(emptied, [state = state_, request = state_->request](
                                   const error_code& ec) {
    if (state->owner == nullptr || state->request != request)
      return;  // the request (or connection) is over
    state->owner->OnReadable(ec);
  });
}

void PeerWatch::ArmDeadline(tcp::socket& socket,
                            std::chrono::nanoseconds bound) {
  if (deadlines_ == nullptr)
    deadlines_ = &ReadDeadlines::Of(socket.get_executor());
  deadlines_->Arm(*this, bound);
}

void PeerWatch::Expired() { state_->owner->OnDeadline(); }

}  // namespace tolvaren::platform::http
