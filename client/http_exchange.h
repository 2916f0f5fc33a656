#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::client {

namespace http = boost::beast::http;

using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;

/// Resolves host:port and connects `stream` to the first address that
/// answers. Bounded by the stream's expiry (set by the caller), except for
/// the name lookup itself.
boost::asio::awaitable<std::optional<platform::Error>> Connect(
    boost::beast::tcp_stream& stream, std::string_view host,
    std::string_view port);

/// Writes one request on a connected stream.
boost::asio::awaitable<std::optional<platform::Error>> Send(
    boost::beast::tcp_stream& stream, StringRequest& request);

/// Reads one response, its body at most `body_limit` bytes; `head` when it
/// answers a HEAD request (no body follows then).
boost::asio::awaitable<platform::Result<StringResponse>> Receive(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    std::uint64_t body_limit, bool head);

/// Turns TCP keep-alive probes on, so that a long poll to a relay that
/// vanished without closing is noticed within about a minute.
void EnableKeepAlive(boost::beast::tcp_stream& stream);

}  // namespace tolvaren::client
