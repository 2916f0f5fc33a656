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

void PeerWatch::Wait(tcp::socket& socket) {
  socket.async_wait(
      tcp::socket::wait_read,
      [state = state_, request = state_->request](const error_code& ec) {
        if (state->owner == nullptr || state->request != request)
          return;  // the request (or connection) is over
        state->owner->OnReadable(ec);
      });
}

void PeerWatch::ArmDeadline(boost::asio::steady_timer& timer,
                            std::chrono::nanoseconds bound) {
  state_->deadline = 0;
  if (bound.count() <= 0) {
    timer.cancel();
    return;
  }
  const std::uint64_t id = ++deadlines_;
  state_->deadline = id;
  timer.expires_after(bound);
  timer.async_wait([state = state_, id](const error_code& ec) {
    if (ec || state->owner == nullptr || state->deadline != id) return;
    state->owner->OnDeadline();
  });
}

void PeerWatch::ClearDeadline() { state_->deadline = 0; }

}  // namespace tolvaren::platform::http
