#include "platform/http/request_reader.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/http/request_parser.h"

namespace tolvaren::platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

const error_code kContinueAbandoned =
    make_error_code(boost::system::errc::stream_timeout);
const error_code kBodyStalled =
    make_error_code(boost::system::errc::no_message_available);

namespace {

// Deferred operations are awaited without the coroutine frame that
// use_awaitable allocates per operation.
constexpr auto kTuple = asio::as_tuple(asio::deferred);

// A body with at least this much still to come is read straight into the
// request, up to the most one read takes, instead of through the thread's
// buffer.
constexpr std::uint64_t kDirectBody = 16 << 10;
constexpr std::uint64_t kMaxDirectRead = 1 << 20;

// Feeds `size` bytes that stay where they are to the parser; `used`: how
// many it took (the rest, a chunk's size line cut short, comes again).
error_code FeedInPlace(RequestParser& parser, const char* data,
                       std::size_t size, std::size_t& used) {
  used = 0;
  error_code ec;
  while (used < size && !parser.is_done()) {
    const std::size_t n =
        parser.put(asio::const_buffer(data + used, size - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  return ec;
}

// Feeds the pending bytes and then `bytes` to the parser, keeping in
// `pending` what it does not take (a partial header, or bytes of a later
// request).
error_code Feed(std::string& pending, RequestParser& parser,
                std::string_view bytes) {
  if (!pending.empty()) {
    pending.append(bytes);
    bytes = pending;
  }
  std::size_t used = 0;
  error_code ec = FeedInPlace(parser, bytes.data(), bytes.size(), used);
  if (bytes.data() == pending.data()) {
    pending.erase(0, used);
  } else {
    pending.assign(bytes.substr(used));
  }
  // Past the header, only a chunk-size line (with its extensions) or the
  // trailers can stay unparsed; neither may grow without bound.
  if (!ec && parser.is_header_done() && !parser.is_done() &&
      pending.size() > kMaxHeaderBytes) {
    ec = bhttp::error::buffer_overflow;
  }
  return ec;
}

// Reads body bytes (up to `limit` of the `remaining`) straight to the end of
// the request's body, sparing a large body the copy out of the thread's buffer.
// Growing a string writes zeros, so the body is grown once for all it still
// expects: the part a read leaves unfilled stays for the next read (`unfilled`
// bytes at its end), where growing per read would zero the rest of a large body
// again every time.
error_code ReadBody(RequestSource& source, RequestParser& parser,
                    std::uint64_t limit, std::uint64_t remaining,
                    std::size_t& unfilled, std::size_t& turn) {
  std::string& body = parser.request().body;
  const std::size_t had = body.size() - unfilled;
  // No more than the turn has left, so that a fast upload yields its loop
  // as often as one read through the buffer would.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(
      {limit, kMaxDirectRead, kTurnBytes - std::min(turn, kTurnBytes - 1)}));
  if (unfilled < want) body.resize(had + want);
  error_code ec;
  const std::size_t n = source.stream.ReadInto(body.data() + had, want, ec);
  turn += n;
  // Only a direct read may follow with the tail in place; any other read
  // appends to the body.
  if (remaining - n >= kDirectBody) {
    unfilled = body.size() - had - n;
  } else {
    body.resize(had + n);
    unfilled = 0;
  }
  // The read stopped at the body's end, not the socket's.
  if (n == remaining) source.stream.StopAtWanted();
  if (n == 0) return {};
  parser.set_in_place(true);
  ec = Feed(source.pending, parser, std::string_view(body.data() + had, n));
  parser.set_in_place(false);
  return ec;
}

}  // namespace

// The state of reading one request, kept between the pieces of a body that
// its handler reads.
struct RequestRead {
  RequestRead(Request& req, const ConnectionLimits& limits)
      : parser(req, limits.body_budget, limits.max_body) {
    // Eager: the body is parsed in the same pass as the header.
    parser.eager(true);
    if (limits.stream_body) parser.set_stream_predicate(&limits.stream_body);
  }
  RequestParser parser;
  bool header_seen = false;
  // The bound armed on the timer: none yet, the wait for a kept-alive
  // connection's next request, the wait for a head to complete, or none
  // again once the head is in (bodies and handlers are not bounded here).
  enum class Bound { kNone, kIdle, kHead, kDone };
  Bound bound = Bound::kNone;
  // Bytes at the end of the body made ready for the next direct read.
  std::size_t unfilled = 0;
  // Bytes read since the loop last served others.
  std::size_t turn = 0;
  // A piece of a body its handler reads waits until it is full.
  bool fill = false;
  // Set while a chunked piece is read in place (ReadPiece): its storage, the
  // bytes read into it, and how many of those the parser took.
  BodyPiece* raw = nullptr;
  std::size_t raw_used = 0;
  std::size_t raw_parsed = 0;
};

namespace {

// How far Advance reads: the whole request (or, for a body its handler
// reads, its head); or the next piece of such a body.
enum class Goal { kRequest, kPiece };

// A piece of a body that its handler reads is handed over once it holds this
// much, or the socket is empty.
constexpr std::size_t kPieceBytes = 256 << 10;
// A piece read in place holds its framing too: room for a piece's worth of
// chunk size lines. A read into less room than kRawMin ends the piece.
constexpr std::size_t kRawBytes = kPieceBytes + (8 << 10);
constexpr std::size_t kRawMin = 1 << 10;
// A piece read in place keeps no more spans than this: past it (a push of
// tiny chunks) its body is gathered at the front of its storage.
constexpr std::size_t kMaxSpans = 256;

// Moves the piece's body to the front of its storage, as one span. Only over
// bytes the parser has taken, so nothing unparsed is overwritten.
void GatherSpans(BodyPiece& piece) {
  std::uint32_t at = 0;
  for (const BodyPiece::Span& s : piece.spans) {
    // The front gathered before stays where it is.
    if (s.offset != at) {
      std::memmove(piece.bytes.data() + at, piece.bytes.data() + s.offset,
                   s.size);
    }
    at += s.size;
  }
  piece.spans.assign(1, BodyPiece::Span{0, at});
}

// The body's bytes in a piece read in place (none while it has no spans).
std::size_t SpansSize(const BodyPiece& piece) {
  return piece.spans.empty() ? 0 : piece.size();
}

// Results of co_await are stored before they are tested: GCC 12 miscompiles
// a co_await inside an if or while condition.
asio::awaitable<error_code> Advance(RequestSource& source, RequestRead& read,
                                    Goal goal, bool& keep_alive) {
  ConnectionStream& stream = source.stream;
  RequestParser& parser = read.parser;
  Request& req = parser.request();
  const auto piece_size = [&] {
    return read.raw != nullptr ? SpansSize(*read.raw)
                               : req.body.size() - read.unfilled;
  };
  for (;;) {
    error_code ec = Feed(source.pending, parser, {});
    if (ec) co_return ec;
    if (parser.is_header_done() && !read.header_seen) {
      read.header_seen = true;
      const bool http11 = req.version_major == 1 && req.version_minor >= 1;
      if (parser.unknown_expectation()) co_return kExpectationFailed;
      if (parser.expects_continue() && http11 && !parser.is_done()) {
        stream.ForgetEmptied();
        const ConnectionStream::Written sent = co_await stream.WriteAll(
            {asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
             asio::const_buffer()},
            source.watch, source.limits.write_timeout);
        if (sent == ConnectionStream::Written::kAbandoned) {
          co_return kContinueAbandoned;
        }
        if (sent != ConnectionStream::Written::kAll) {
          co_return asio::error::connection_reset;
        }
      }
    }
    if (parser.is_done()) {
      keep_alive = parser.keep_alive();
      co_return error_code();
    }
    if (goal == Goal::kRequest && parser.streaming()) co_return error_code();
    if (goal == Goal::kPiece && piece_size() >= kPieceBytes) {
      co_return error_code();
    }
    if (stream.broken()) co_return asio::error::connection_reset;
    if (stream.eof()) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : error_code(bhttp::error::partial_message);
    }
    if (!stream.more()) {
      // What has come of a piece goes on rather than wait for more, unless
      // the handler asked for full pieces.
      if (goal == Goal::kPiece && piece_size() != 0 && !read.fill) {
        co_return error_code();
      }
      // A new connection's first head is bounded from the accept; a later
      // one from its first byte, after an idle wait.
      const bool started = parser.got_some() || !source.pending.empty();
      if (parser.is_header_done()) {
        if (read.bound != RequestRead::Bound::kDone) {
          read.bound = RequestRead::Bound::kDone;
          source.watch.ClearDeadline();
        }
      } else if (read.bound == RequestRead::Bound::kNone ||
                 (read.bound == RequestRead::Bound::kIdle && started)) {
        const bool idle = !started && !source.first;
        read.bound =
            idle ? RequestRead::Bound::kIdle : RequestRead::Bound::kHead;
        source.watch.ArmDeadline(
            stream.socket(),
            idle ? source.limits.idle_timeout : source.limits.head_timeout);
      }
      if (stream.timed_out()) co_return started ? kHeadTimeout : kIdleTimeout;
      // A body its handler reads as it arrives is bounded only while the
      // handler waits for it here.
      const bool stall_bound =
          goal == Goal::kPiece && source.limits.streamed_body_stall.count() > 0;
      if (stall_bound) {
        source.watch.ArmDeadline(stream.socket(),
                                 source.limits.streamed_body_stall);
      }
      auto [wait_ec] = co_await stream.socket().AsyncWaitReadable(
          stream.TakeEmptied(), kTuple);
      if (stall_bound) source.watch.ClearDeadline();
      if (stream.timed_out()) {
        co_return stall_bound ? kBodyStalled
                              : (started ? kHeadTimeout : kIdleTimeout);
      }
      if (wait_ec) {
        stream.set_broken();
        co_return wait_ec;
      }
      read.turn = 0;
    } else if (read.turn >= kTurnBytes) {
      // The peer keeps sending: the loop's other connections go first. (A
      // socket left with bytes to read needs no quiet wait's saving.)
      read.turn = 0;
      co_await asio::post(stream.socket().get_executor(), asio::deferred);
      if (stream.timed_out()) {
        const bool started = parser.got_some() || !source.pending.empty();
        co_return started ? kHeadTimeout : kIdleTimeout;
      }
    }
    // (A failed read marks the stream ended or broken, which the next round
    // reports.)
    const auto remaining =
        parser.is_header_done() && !parser.chunked() && source.pending.empty()
            ? parser.content_length_remaining()
            : boost::none;
    // A full piece holds no more than kPieceBytes.
    const std::size_t room = goal == Goal::kPiece && read.fill
                                 ? kPieceBytes - piece_size()
                                 : kPieceBytes;
    if (remaining && *remaining >= kDirectBody) {
      ec = ReadBody(source, parser, std::min<std::uint64_t>(*remaining, room),
                    *remaining, read.unfilled, read.turn);
      if (ec) co_return ec;
      continue;
    }
    if (read.raw != nullptr) {
      // Straight into the piece's storage, parsed where it lies.
      std::string& raw = read.raw->bytes;
      const std::size_t space = raw.size() - read.raw_used;
      if (space < kRawMin) co_return error_code();
      const std::size_t n = stream.ReadInto(raw.data() + read.raw_used,
                                            std::min(room, space), ec);
      read.turn += n;
      read.raw_used += n;
      std::size_t used = 0;
      ec = FeedInPlace(parser, raw.data() + read.raw_parsed,
                       read.raw_used - read.raw_parsed, used);
      read.raw_parsed += used;
      if (ec) co_return ec;
      if (read.raw->spans.size() > kMaxSpans) GatherSpans(*read.raw);
      continue;
    }
    // From here to the next suspension the bytes live in this thread's
    // buffer: whatever the parser leaves is kept in source.pending.
    const std::string_view bytes = stream.ReadNow(room, ec);
    read.turn += bytes.size();
    if (!bytes.empty()) {
      ec = Feed(source.pending, parser, bytes);
      if (ec) co_return ec;
    }
  }
}

// What a handler is told of a body that could not be read to its end.
std::string BodyErrorText(const error_code& ec) {
  if (ec == kBodyStalled) return "the body stopped coming";
  if (ec == bhttp::error::body_limit) return "http: request body too large";
  if (ec == bhttp::error::partial_message ||
      ec == bhttp::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::eof) {
    return "unexpected EOF";
  }
  return ec.message();
}

}  // namespace

void StreamedBody::FillPieces() { read_->fill = true; }

StreamedBody::StreamedBody(RequestSource source,
                           std::unique_ptr<RequestRead> read)
    : source_(source), read_(std::move(read)) {}

StreamedBody::~StreamedBody() = default;

bool StreamedBody::complete() const { return read_->parser.is_done(); }

asio::awaitable<Result<std::string>> StreamedBody::Read() {
  using Out = Result<std::string>;
  if (failed_) co_return Out(platform::Error{"the body could not be read"});
  // The handler waited since the last read (for a slow reply, say), and the
  // loop polled meanwhile: a quiet wait would miss input that came then.
  source_.stream.ForgetEmptied();
  Request& req = read_->parser.request();
  // A full piece is made in place, without growing.
  if (read_->fill && req.body.capacity() < kPieceBytes) {
    req.body.reserve(kPieceBytes);
  }
  if (req.body.size() == read_->unfilled && !complete()) {
    const error_code ec =
        co_await Advance(source_, *read_, Goal::kPiece, keep_alive_);
    if (ec) {
      failed_ = true;
      co_return Out(platform::Error{BodyErrorText(ec)});
    }
  }
  // The body read so far is the piece; the room a direct read left at its
  // end is not.
  std::string piece = std::move(req.body);
  req.body.clear();
  piece.resize(piece.size() - read_->unfilled);
  read_->unfilled = 0;
  co_return Out(std::move(piece));
}

asio::awaitable<Result<BodyPiece>> StreamedBody::ReadPiece(
    std::string storage) {
  using Out = Result<BodyPiece>;
  RequestRead& read = *read_;
  RequestParser& parser = read.parser;
  // In place: a chunked body past its head, read in full pieces, with no
  // more left over from before than a size line. Others as Read gives them.
  if (failed_ || !read.fill || !parser.chunked() || !parser.is_header_done() ||
      complete() || source_.pending.size() > kRawMin ||
      !parser.request().body.empty()) {
    auto piece = co_await Read();
    if (!piece) co_return Out(piece.error());
    co_return Out(BodyPiece(std::move(*piece)));
  }
  source_.stream.ForgetEmptied();
  BodyPiece piece;
  piece.bytes = std::move(storage);
  // A given-back storage has its size already: only a new one is zeroed.
  if (piece.bytes.size() < kRawBytes) piece.bytes.resize(kRawBytes);
  source_.pending.copy(piece.bytes.data(), source_.pending.size());
  read.raw = &piece;
  read.raw_used = source_.pending.size();
  read.raw_parsed = 0;
  source_.pending.clear();
  parser.set_spans(piece.bytes.data(), &piece.spans);
  const error_code ec =
      co_await Advance(source_, read, Goal::kPiece, keep_alive_);
  parser.set_spans(nullptr, nullptr);
  read.raw = nullptr;
  // What the parser left (a size line cut short, or what follows the body)
  // is read again first.
  source_.pending.assign(piece.bytes, read.raw_parsed,
                         read.raw_used - read.raw_parsed);
  if (ec) {
    failed_ = true;
    co_return Out(platform::Error{BodyErrorText(ec)});
  }
  if (piece.spans.empty()) {
    // The body ended; or the storage filled with framing alone (a long size
    // line): read on as Read does, which bounds such a line.
    auto more = co_await Read();
    if (!more) co_return Out(more.error());
    co_return Out(BodyPiece(std::move(*more)));
  }
  co_return Out(std::move(piece));
}

asio::awaitable<error_code> ReadRequest(
    RequestSource source, Request& req, bool& keep_alive,
    std::unique_ptr<StreamedBody>& streamed) {
  // A request found whole in pending was read in an earlier run of the loop.
  source.stream.ForgetEmptied();
  // In this frame, which a request being served (a waiting poll) no longer
  // holds; a body its handler reads takes it along.
  RequestRead read(req, source.limits);
  const error_code ec =
      co_await Advance(source, read, Goal::kRequest, keep_alive);
  if (ec) co_return ec;
  if (!read.parser.is_done()) {
    streamed = std::make_unique<StreamedBody>(
        source, std::make_unique<RequestRead>(std::move(read)));
  }
  co_return error_code();
}

}  // namespace tolvaren::platform::http
