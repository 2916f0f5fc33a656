#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/connection_pool.h"
#include "client/http_exchange.h"
#include "client/relay_tls.h"
#include "client/relay_url.h"
#include "platform/error.h"
#include "protocol/poll_reply_reader.h"

namespace tolvaren::client {

using Duration = std::chrono::nanoseconds;
using protocol::ScrapeRequest;

/// The client's side of the relay's poll and push endpoints, over a few
/// keep-alive connections that polls and pushes share. Made once by the poll
/// loop and outlives its tasks; safe across threads.
class RelayClient {
 public:
  /// `tls` makes the connections to an https relay; it must outlive this
  /// client, and may be null for an http relay.
  RelayClient(RelayUrl relay, ReloadingTlsContext* tls);

  /// Announces `fqdn` and waits, without a time limit, for the relay's
  /// reply: the body of a 200 reply (a scrape request); nothing for a 503
  /// that says the relay is stopping or carries Retry-After (poll again
  /// shortly); or an error. `sent`, when given, receives the time the poll
  /// went out whole; `on_sent`, when set, is called then.
  boost::asio::awaitable<platform::Result<std::optional<std::string>>> Poll(
      std::string_view fqdn,
      std::chrono::steady_clock::time_point* sent = nullptr,
      std::function<void()> on_sent = {});

  /// Posts a response message, `head` then `body`, and waits for the relay's
  /// 200; everything within `timeout`.
  boost::asio::awaitable<std::optional<platform::Error>> Push(
      std::string_view head, std::string_view body, Duration timeout);

  /// Posts a response message whose body is not in memory: `head` as the
  /// first piece, then what `body` gives (already framed as the message
  /// needs), as a chunked request; everything within `timeout`.
  boost::asio::awaitable<std::optional<platform::Error>> PushStreamed(
      std::string_view head, BodySource& body, Duration timeout);

  /// The TLS handshakes with the relay so far (none for http).
  RelayTls::Handshakes TlsHandshakes() const {
    return tls_ ? tls_->Count() : RelayTls::Handshakes{};
  }

 private:
  // Sends a push of `request`, followed by `body` when set.
  boost::asio::awaitable<std::optional<platform::Error>> push(
      std::span<const boost::asio::const_buffer> request, BodySource* body,
      Duration timeout);

  const RelayUrl relay_;
  std::unique_ptr<RelayTls> tls_;  // for https; declared before the
                                   // connections, whose sessions it keeps
  // A poll holds one while it waits, each push one more.
  ConnectionPool connections_{8};
};

}  // namespace tolvaren::client
