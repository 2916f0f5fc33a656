#pragma once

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

}  // namespace tolvaren::protocol
