#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header_set.h"

namespace tolvaren::platform::http {

/// The standard reason phrase of `status`, or empty for an unknown status.
std::string_view StatusText(int status);

/// Appends the current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"),
/// formatted at most once a second per thread.
void AppendHttpDate(std::string& out);

/// Appends a field value with CR and LF made spaces and outer blanks trimmed,
/// so that no value can end a header block early.
void AppendFieldValue(std::string& out, std::string_view value);

/// How a reply goes out, as AppendReplyHead decided it.
struct ReplyFraming {
  bool keep_alive = false;  // the connection stays open after it
  bool send_body = false;   // the body follows the head
  bool chunked = false;     // ... in chunks, ended by a last chunk
};

/// Appends the head of a handler's reply with the server's own framing: the
/// status line; the handler's fields less Content-Length, Transfer-Encoding,
/// Connection and names that are no tokens; a sniffed Content-Type where the
/// handler set none (and no Content-Encoding); Content-Length (a HEAD reply
/// keeps a declared one); Date unless set; Connection for a closing reply or
/// a kept-alive HTTP/1.0 one. `keep_alive` is what the request allows; a 1xx
/// or a handler's "Connection: close" ends it. A pure function.
ReplyFraming AppendReplyHead(std::string& out, int status,
                             const HeaderSet& fields, std::string_view body,
                             bool head, bool http10, bool keep_alive);

/// The same for a body that is written as it arrives: `first_bytes` are its
/// first bytes (for the sniffed Content-Type), `length` its size when known.
/// A known size is sent as Content-Length; else an HTTP/1.1 reply is chunked
/// and an HTTP/1.0 one ends with its connection.
ReplyFraming AppendStreamedReplyHead(std::string& out, int status,
                                     const HeaderSet& fields,
                                     std::string_view first_bytes,
                                     std::optional<std::uint64_t> length,
                                     bool head, bool http10, bool keep_alive);

/// The whole reply of the server's own for a request it cannot serve:
/// `status`, `text` and a line feed as a plain-text body, and a close.
std::string ErrorReply(int status, std::string_view text);

/// A reply of the server's own, as ErrorReply writes it.
struct OwnReply {
  int status = 0;
  std::string_view text;
  bool operator==(const OwnReply&) const = default;
};

/// What a request that could not be read is answered, from why reading it
/// failed (`ec`: the parser's error, kExpectationFailed, kOverBudget,
/// kHeadTimeout or kIdleTimeout) and the bytes the parser left (at a bad
/// version, the request line): 417, 503, 408, 505, 431, 413 or 400. None
/// when nobody is left to answer (the peer went away, the socket failed) or
/// no answer is due (a kept-alive connection closed for idling). A pure
/// function.
std::optional<OwnReply> UnreadableRequestReply(
    const boost::system::error_code& ec, std::string_view unparsed);

}  // namespace tolvaren::platform::http
