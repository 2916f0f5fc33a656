#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::protocol {

/// A scrape request handed over by the relay: the HTTP request with its
/// absolute-form target, plus what the client reads from it. A plain value.
struct ScrapeRequest {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string id;              // first `Id` value
  std::string timeout_header;  // X-Prometheus-Scrape-Timeout-Seconds, raw
  std::string url;             // the absolute target, as received
  /// Set when the request parsed but cannot be forwarded as it came: why.
  std::string unfit;
};

/// The most bytes of a scrape request's body: a scrape request is small, and
/// a bound keeps a broken relay from filling memory.
inline constexpr std::uint64_t kMaxScrapeRequestBody = 16 * 1024 * 1024;

/// Parses a poll reply body: one HTTP/1.1 request message, framed by
/// Content-Length, chunked coding or nothing. Fails on a message that does
/// not parse or lacks `Id`; then `id_seen`, when given, holds the `Id` read
/// before the fault, if any, so that the scrape can still be answered. A
/// field too long to forward is left out and named in `unfit`.
platform::Result<ScrapeRequest> ParseScrapeRequest(
    std::string_view bytes, std::string* id_seen = nullptr);

}  // namespace tolvaren::protocol
