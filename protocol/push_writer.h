#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::protocol {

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
/// The same for a response whose body follows apart from it: framed by
/// Content-Length `body_size`, or, when it is unknown, by chunked coding
/// (so that a body cut short shows as such to the relay).
std::string FormatPushHead(const boost::beast::http::response_header<>& head,
                           std::string_view id, std::string_view timeout,
                           std::optional<std::uint64_t> body_size);

}  // namespace tolvaren::protocol
