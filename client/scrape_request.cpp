/*
 * Turns the bytes of a poll reply into a ScrapeRequest. The HTTP message is parsed whole first;
 * then the scrape ID, the timeout text and the pieces of the target URL are copied out of it, so
 * the result does not depend on the input bytes. The first problem found ends the parse with an
 * error.
 */
#include "client/scrape_request.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "protocol/fields.h"

namespace tolvaren::client {

namespace http = boost::beast::http;
using platform::Error;
using platform::Result;

namespace {

// A scrape request is small; a bound keeps a broken relay from filling memory.
constexpr std::uint64_t kMaxBody = 16 * 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 1024 * 1024;

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<ScrapeRequest> ParseScrapeRequest(std::string_view bytes) {
  if (bytes.empty()) return Error{"empty scrape request"};
  http::request_parser<http::string_body> parser;
  // Without eager mode put() would stop after the header and leave the body unread.
  parser.eager(true);
  parser.header_limit(kMaxHeader);
  parser.body_limit(kMaxBody);
  boost::system::error_code ec;
  std::size_t used =
      parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // A message without framing ends with the bytes: tell the parser so.
  if (!ec && !parser.is_done() && used == bytes.size()) parser.put_eof(ec);
  if (ec) return Error{"malformed scrape request: " + ec.message()};
  if (!parser.is_done())
    return Error{"malformed scrape request: incomplete message"};

  ScrapeRequest req;
  req.message = parser.release();
  const auto& m = req.message;
  auto id = m.find(protocol::kScrapeIdField);
  if (id == m.end()) return Error{"scrape request without Id header"};
  req.id = std::string(id->value());
  if (auto it = m.find(protocol::kScrapeTimeoutField); it != m.end()) {
    req.timeout_header = std::string(it->value());
  }
  req.url = std::string(m.target());
  // The parsed URL is a view into req.url, which must not change while the parts below are copied
  // from it.
  auto url = boost::urls::parse_absolute_uri(req.url);
  if (!url)
    return Error{"scrape request target is not an absolute URL: " + req.url};
  if (!url->has_authority())
    return Error{"scrape request URL has no host: " + req.url};
  req.scheme = lower(url->scheme());
  req.host_field = std::string(url->encoded_host_and_port());
  req.host = std::string(url->encoded_host_address());
  // The default fits http, the one scheme that RefusalReason lets through.
  req.port =
      url->has_port() && !url->port().empty() ? std::string(url->port()) : "80";
  req.origin_target = std::string(url->encoded_target());
  if (req.origin_target.empty() || req.origin_target.front() != '/') {
    req.origin_target.insert(req.origin_target.begin(), '/');
  }
  return req;
}

}  // namespace tolvaren::client
