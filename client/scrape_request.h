#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::client {

using Duration = std::chrono::nanoseconds;

/// A scrape request handed over by the relay: the HTTP request with its
/// absolute-form target, plus what the client reads from it. A plain value.
struct ScrapeRequest {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string id;              // first `Id` value
  std::string timeout_header;  // X-Prometheus-Scrape-Timeout-Seconds, raw
  std::string url;             // the absolute target, as received
  std::string scheme;          // lower case
  std::string host_field;      // host and optional port, as in the URL
  std::string host;            // to connect to: no port, no brackets
  std::string port;            // "80" when the URL names none
  std::string origin_target;   // path (or "/") and query
};

/// Parses a poll reply body: one HTTP/1.1 request message in absolute form,
/// framed by Content-Length, chunked coding or nothing. Fails on a message
/// that does not parse, lacks `Id`, or whose target is not an absolute URL.
platform::Result<ScrapeRequest> ParseScrapeRequest(std::string_view bytes);

}  // namespace tolvaren::client
