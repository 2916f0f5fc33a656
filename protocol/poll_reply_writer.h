#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace tolvaren::protocol {

namespace http = platform::http;

/// The User-Agent written for a scrape request that has no User-Agent field.
inline constexpr std::string_view kDefaultUserAgent =
    "Tolvaren-http-client/1.1";

/// Appends `req` to `out` as an HTTP/1.1 request message in absolute form, as a
/// poll reply carries it: request line, Host, User-Agent, Content-Length, the
/// other fields in name order with CR/LF made spaces and blanks trimmed, an
/// empty line, then the body. Leaves what `out` already held in place.
void WriteProxyRequest(const http::Request& req, std::string& out);

}  // namespace tolvaren::protocol
