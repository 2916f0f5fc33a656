#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/body_budget.h"
#include "platform/http/body_piece.h"
#include "platform/http/header_set.h"
#include "platform/http/url.h"
#include "platform/sync/cancel_token.h"

namespace tolvaren::platform::tls {
struct PeerIdentity;
}

namespace tolvaren::platform::http {

/// The part of a request body that the server left for its handler to read
/// (see ConnectionLimits::stream_body). Owned by the connection; valid while
/// the handler runs, on its thread.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// The next bytes of the body, decoded from its framing, never empty; an
  /// empty string once the body is complete; an error when the body cannot be
  /// read to its end (the peer broke off, sent a malformed body or one over
  /// the server's limit), after which the connection closes.
  virtual boost::asio::awaitable<Result<std::string>> Read() = 0;
  /// From now on a piece waits for more of the body until it is full (a few
  /// hundred KiB) or the body ends, instead of going as soon as the socket is
  /// empty: fewer, larger pieces, for a handler that passes them on and whose
  /// reader needs no byte early.
  virtual void FillPieces() = 0;
  /// The next piece as Read gives it, once FillPieces was called, read into
  /// `storage` (a written piece's, given back; or empty) rather than a new
  /// string; a chunked body's piece stays there with its framing, its spans
  /// saying where the body's bytes are, so that it is never gathered.
  virtual boost::asio::awaitable<Result<BodyPiece>> ReadPiece(
      std::string storage) = 0;
};

/// One HTTP request as the server read it, body included (read whole before
/// the handler runs, unless it streams). Copyable: the proxy endpoint hands a
/// copy to a poll.
struct Request {
  std::string method;
  Url url;
  std::string
      raw_target;    // the request line's target as received ("RequestURI")
  std::string host;  // URL host when present, else the Host header
  int version_major = 1;
  int version_minor = 1;
  HeaderSet headers;
  std::string body;
  bool body_chunked = false;  // the body came with chunked transfer coding
  /// The body's bytes taken from the server's body budget: whoever moves the
  /// body on (into a pushed response, a scrape) moves this with it.
  BodyBudget::Share body_share;
  std::string remote_address;
  /// Fires when the server finds the requester's connection closed. Never null
  /// for requests from the server.
  std::shared_ptr<sync::CancelToken> token;
  /// The verified client certificate's names when the connection has one;
  /// null otherwise. Owned by the connection: valid while the handler runs,
  /// not to be kept beyond it.
  const tls::PeerIdentity* peer_identity = nullptr;
  /// Set when `body` holds only the start of the body and the rest is to be
  /// read from here; null when `body` is the whole body.
  BodyStream* body_stream = nullptr;
};

}  // namespace tolvaren::platform::http
