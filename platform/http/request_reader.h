#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "platform/http/connection.h"
#include "platform/http/connection_stream.h"
#include "platform/http/peer_watch.h"
#include "platform/http/request.h"

namespace tolvaren::platform::http {

/// Where one request is read from: the connection's stream; the watch that
/// carries its read deadlines; the bytes that the request before left
/// unparsed, where this one leaves what it does not take (bytes of a later
/// request); the connection's limits; and whether it is the connection's
/// first request. Made for one read.
struct RequestSource {
  ConnectionStream& stream;
  PeerWatch& watch;
  std::string& pending;
  const ConnectionLimits& limits;
  bool first = false;
};

/// Reported by ReadRequest when the peer took nothing of the 100 Continue
/// for the write timeout.
extern const boost::system::error_code kContinueAbandoned;
/// Reported by a StreamedBody read when no byte came for
/// ConnectionLimits::streamed_body_stall.
extern const boost::system::error_code kBodyStalled;

struct RequestRead;

/// The rest of a request body that its handler reads as it arrives, from the
/// connection the request came on. Lives while the handler runs, in the
/// connection's loop; holds the parser and the piece being read.
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(RequestSource source, std::unique_ptr<RequestRead> read);
  ~StreamedBody() override;

  boost::asio::awaitable<Result<std::string>> Read() override;
  void FillPieces() override;
  boost::asio::awaitable<Result<BodyPiece>> ReadPiece(
      std::string storage) override;
  /// The whole body has been read.
  bool complete() const;
  /// Read failed; the connection is over.
  bool failed() const { return failed_; }
  /// Whether the request lets its connection stay open (once complete).
  bool keep_alive() const { return keep_alive_; }

 private:
  RequestSource source_;
  std::unique_ptr<RequestRead> read_;
  bool failed_ = false;
  bool keep_alive_ = false;
};

/// Reads one request whole into `req`: the pending bytes first, then what
/// the stream brings, waiting for the socket without a buffer. A first head
/// is bounded from the accept, a later one from its first byte after an idle
/// wait (kHeadTimeout, kIdleTimeout); the body is not bounded here. Answers
/// "Expect: 100-continue" once the head is in (kExpectationFailed for other
/// expectations), reads a large body straight into the request, and lets the
/// loop serve others after each kTurnBytes. Sets `keep_alive` as the request
/// allows; the error otherwise, as UnreadableRequestReply takes it. The
/// parser is freed once the request is read, so a request being served holds
/// none of it. A body that limits.stream_body asks for is read only through
/// its head: `streamed` then reads the rest (`req.body` holds what came with
/// the head).
boost::asio::awaitable<boost::system::error_code> ReadRequest(
    RequestSource source, Request& req, bool& keep_alive,
    std::unique_ptr<StreamedBody>& streamed);

}  // namespace tolvaren::platform::http
