#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/response.h"

namespace tolvaren::protocol {

namespace http = platform::http;
using platform::Error;
using platform::Result;

/// Parses one HTTP/1.x response message, taken as the answer to a GET, from the
/// whole of `message` (a pushed scrape result), and decodes its body.
///
/// Status line errors: "unexpected EOF" (no line at all), then "malformed HTTP
/// response %q", "malformed HTTP status code %q", "malformed HTTP version %q".
/// Field names are canonical; a first Pragma "no-cache" without Cache-Control
/// adds Cache-Control "no-cache". The body is framed by RFC 7230 §3.3.3:
/// none for 1xx, 204 and 304; chunked (which drops Transfer-Encoding,
/// Content-Length and Trailer from the fields, trailers themselves discarded);
/// Content-Length (kept; bytes past it ignored); else up to the end. A body
/// shorter than its framing promises is "unexpected EOF", never a success.
Result<http::Response> ReadResponse(std::string_view message);
/// The same, taking `message`: a body that is a plain tail of it (not chunked)
/// stays where it is in the message's storage (`body_offset`).
Result<http::Response> ReadResponse(std::string&& message);
/// The same; when the head reads but the body does not (a chunked body or a
/// Content-Length body cut short, bad chunk framing), `head` receives the
/// head's fields, so that the scrape it names can be answered at once.
Result<http::Response> ReadResponse(std::string&& message,
                                    http::HeaderSet& head);

/// Where a pushed message's body ends, by its head.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kToEnd };
  Kind kind = kNone;
  std::uint64_t length = 0;  // for kLength
};

/// The head of a pushed message whose body is passed on as it arrives.
struct PushedHead {
  http::Response response;  // the fields as ReadResponse leaves them; no body
  BodyFraming framing;
  std::size_t size = 0;  // bytes of the message the head took
};

/// Reads the head of a pushed message from its first bytes: nullopt while its
/// empty line is not among them. Its errors are ReadResponse's; a message that
/// ends before its head does is best given to ReadResponse whole, for the
/// same error it would report.
Result<std::optional<PushedHead>> ReadResponseHead(std::string_view bytes);

/// Decodes a chunked body piece by piece, as ReadResponse decodes a whole
/// one: chunk extensions ignored, trailers read and dropped. One thread.
class ChunkedDecoder {
 public:
  /// Decodes what it can of `in`, appending chunk data to `out`, and returns
  /// how many bytes of `in` it used: the rest must come again, with what
  /// follows it.
  Result<std::size_t> Decode(std::string_view in, std::string& out);
  /// The last chunk and the trailers are in.
  bool done() const { return state_ == State::kDone; }
  /// The message ended with `left` not yet used: inside trailers, the error
  /// ReadResponse gives them (a malformed line is named before the missing
  /// end), else "unexpected EOF".
  Error End(std::string_view left) const;

 private:
  enum class State { kSize, kData, kDataEnd, kTrailers, kDone };
  State state_ = State::kSize;
  std::uint64_t left_ = 0;  // of the chunk being read
};

/// Decodes a pushed message's body piece by piece by its framing, as
/// ReadResponse would decode it whole: bytes past its end are ignored, and
/// one that ends short of its framing is "unexpected EOF". One thread.
class BodyDecoder {
 public:
  explicit BodyDecoder(BodyFraming framing)
      : framing_(framing), left_(framing.length) {}

  /// Decodes what it can of `in` into `out`; how many bytes of `in` it used
  /// (the rest must come again, with what follows it).
  Result<std::size_t> Decode(std::string_view in, std::string& out);
  /// Takes all of `in` into `out` without a copy when all of it is body (a
  /// body framed by its length, or by the end of the message); false, with
  /// both left as they were, when it must go through Decode.
  bool TakeWhole(std::string& in, std::string& out);
  /// The same for `n` bytes that stay where they are: true, with them
  /// counted, when all of them are body; false, with nothing counted, when
  /// they must go through Decode.
  bool TakeWhole(std::size_t n);
  /// The whole body is in; nothing more is needed.
  bool done() const;
  /// The message has ended, with `left` (what Decode did not use) after the
  /// last piece: an error unless its body is whole.
  std::optional<Error> End(std::string_view left) const;

 private:
  BodyFraming framing_;
  std::uint64_t left_;  // of a body of declared length
  ChunkedDecoder chunked_;
};

}  // namespace tolvaren::protocol
