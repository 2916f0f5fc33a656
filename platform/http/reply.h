#pragma once

#include <cstdint>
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
  bool chunked = false;     // the body goes in chunks, ended by an empty one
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

/// The same for a reply whose body is sent as it is made, its length not
/// known yet: `first` is its first part (for the sniffed type). An HTTP/1.1
/// body goes chunked; an HTTP/1.0 one ends with the connection. A HEAD reply
/// says neither and sends no body.
ReplyFraming AppendStreamedReplyHead(std::string& out, int status,
                                     const HeaderSet& fields,
                                     std::string_view first, bool head,
                                     bool http10, bool keep_alive);

/// Appends the head of a chunk of `size` bytes: the size in hexadecimal and
/// CRLF ("1a2\r\n"). The bytes and their CRLF follow.
void AppendChunkHead(std::string& out, std::size_t size);
/// What ends a chunked body: the empty chunk and no trailer.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

/// The whole reply of the server's own for a request it cannot serve:
/// `status`, `text` and a line feed as a plain-text body, and a close.
std::string ErrorReply(int status, std::string_view text);

}  // namespace tolvaren::platform::http
