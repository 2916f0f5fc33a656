#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/http/read_deadlines.h"
#include "platform/net/stream_socket.h"

namespace tolvaren::platform::http {

/// A connection's waits that may end after what they were for: the watch on
/// its socket while a handler runs (so that the peer closing fires the
/// request's token at once), and the deadline on reading a request (kept
/// with its loop's other read deadlines). Neither holds a buffer or a
/// coroutine frame: a waiting request keeps one small shared state. A wait
/// that completes once its request or connection is over does nothing.
/// Owned by the connection, used on its loop only.
class PeerWatch : private ReadDeadlines::Entry {
 public:
  /// What the waits report to: the connection, while it lives.
  class Owner {
   public:
    /// The watched socket became readable, or waiting for it failed, while
    /// the request being watched is still served.
    virtual void OnReadable(const boost::system::error_code& ec) = 0;
    /// The armed read deadline passed.
    virtual void OnDeadline() = 0;

   protected:
    ~Owner() = default;
  };

  explicit PeerWatch(Owner& owner);
  /// Pending waits find the owner gone.
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  /// Begins the watch of a new request.
  void Begin();
  /// Waits for `socket` to become readable on behalf of the request being
  /// watched; called after Begin, and again after each OnReadable.
  /// `emptied`: as net::StreamSocket::WaitReadable takes it.
  void Wait(net::StreamSocket& socket, bool emptied);
  /// Ends the request's watch. A wait still pending stays queued: it finds
  /// the request over, and until then it spares the next request's wait a
  /// system call.
  void End();

  /// Reports OnDeadline `bound` from now (never when zero), replacing any
  /// deadline armed before; `socket` names the loop.
  void ArmDeadline(boost::asio::ip::tcp::socket& socket,
                   std::chrono::nanoseconds bound);
  /// Forgets the armed deadline.
  void ClearDeadline() { ReadDeadlines::Clear(*this); }

 private:
  struct State {
    Owner* owner = nullptr;
    std::uint64_t request = 0;  // the request being watched; 0: none
  };

  void Expired() override;

  std::shared_ptr<State> state_;
  std::uint64_t requests_ = 0;          // requests watched so far
  ReadDeadlines* deadlines_ = nullptr;  // the loop's, once a deadline is armed
};

}  // namespace tolvaren::platform::http
