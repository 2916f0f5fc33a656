#include "protocol/poll_reply_reader.h"

#include "protocol/bounded_parser.h"
#include "protocol/fields.h"

namespace tolvaren::protocol {

namespace beast_http = boost::beast::http;
using platform::Error;
using platform::Result;

Result<ScrapeRequest> ParseScrapeRequest(std::string_view bytes,
                                         std::string* id_seen) {
  if (bytes.empty()) return Error{"empty scrape request"};
  BoundedParser<true, beast_http::string_body> parser;
  parser.eager(true);
  parser.body_limit(kMaxScrapeRequestBody);
  boost::system::error_code ec;
  std::size_t used =
      parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // A message without framing ends with the bytes: tell the parser so.
  if (!ec && !parser.is_done() && used == bytes.size()) parser.put_eof(ec);
  if (ec || !parser.is_done()) {
    if (id_seen != nullptr) *id_seen = parser.id();
    if (ec == beast_http::error::header_limit) {
      return Error{"malformed scrape request: head larger than " +
                   std::to_string(kMaxHeadBytes) + " bytes"};
    }
    if (ec) return Error{"malformed scrape request: " + ec.message()};
    return Error{"malformed scrape request: incomplete message"};
  }

  ScrapeRequest req;
  if (!parser.oversized().empty()) {
    req.unfit = "field " + parser.oversized() + " is longer than " +
                std::to_string(kMaxFieldBytes) + " bytes";
  }
  req.message = parser.release();
  const auto& m = req.message;
  auto id = m.find(kScrapeIdField);
  if (id == m.end()) return Error{"scrape request without Id header"};
  req.id = std::string(id->value());
  if (auto it = m.find(kScrapeTimeoutField); it != m.end()) {
    req.timeout_header = std::string(it->value());
  }
  req.url = std::string(m.target());
  return req;
}

}  // namespace tolvaren::protocol
