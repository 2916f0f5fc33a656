#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace tolvaren::client {

using ScrapeResponse =
    boost::beast::http::response<boost::beast::http::string_body>;

/// The head of a push's body, which is the whole response message: "HTTP/1.1
/// <code> <reason>", its header fields less hop-by-hop and framing fields,
/// `Id` with the scrape ID, X-Prometheus-Scrape-Timeout-Seconds with
/// `timeout` (when not empty), Content-Length and an empty line. The
/// response's body (already decoded from any chunked coding) follows it
/// unchanged, written from where it is.
std::string FormatPushHead(const ScrapeResponse& response, std::string_view id,
                           std::string_view timeout);

/// A plain-text response that reports why a scrape produced no response of
/// its own: `text` and a line feed as the body.
ScrapeResponse ErrorResponse(int status, std::string_view text);

}  // namespace tolvaren::client
