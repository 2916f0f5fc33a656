#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvaren::platform::http {

/// A connection's waits that may end after what they were for: the watch on
/// its socket while a handler runs (so that the peer closing fires the
/// request's token at once), and the deadline on reading a request. Neither
/// holds a buffer or a coroutine frame: a waiting request keeps one small
/// shared state. A wait that completes once its request, deadline or
/// connection is over does nothing. Owned by the connection, used on its
/// loop only.
class PeerWatch {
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
  void Wait(boost::asio::ip::tcp::socket& socket);
  /// Ends the request's watch. A wait still pending stays queued: it finds
  /// the request over, and until then it spares the next request's wait a
  /// system call.
  void End();

  /// Arms `timer` to report OnDeadline after `bound` (none when zero),
  /// replacing any deadline armed before.
  void ArmDeadline(boost::asio::steady_timer& timer,
                   std::chrono::nanoseconds bound);
  /// Forgets the armed deadline; its timer may still complete, to no effect.
  void ClearDeadline();

 private:
  struct State {
    Owner* owner = nullptr;
    std::uint64_t request = 0;   // the request being watched; 0: none
    std::uint64_t deadline = 0;  // the read deadline armed; 0: none
  };

  std::shared_ptr<State> state_;
  std::uint64_t requests_ = 0;   // requests watched so far
  std::uint64_t deadlines_ = 0;  // read deadlines armed so far
};

}  // namespace tolvaren::platform::http
