/*
 * Writes the head of an HTTP/1.1 response as text, to travel inside a push body, and builds
 * plain-text error responses that go the same way. The original fields are copied except those the
 * filter drops; then the scrape's ID, its timeout and one framing field are appended.
 */
#include "client/push_message.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "protocol/fields.h"

namespace tolvaren::client {

namespace http = boost::beast::http;

namespace {

// Fields that describe one hop or the old framing, and the two that the push
// writes itself.
bool dropped(std::string_view name) {
  // Names match in any letter case. A copied Content-Length would stand beside the framing field
  // written later.
  return protocol::IsHopByHop(name) ||
         boost::beast::iequals(name, "Content-Length") ||
         boost::beast::iequals(name, protocol::kScrapeIdField) ||
         boost::beast::iequals(name, protocol::kScrapeTimeoutField);
}

void appendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string FormatPushHead(const ScrapeResponse& response, std::string_view id,
                           std::string_view timeout) {
  // The body is already whole, so this path gives Content-Length, never chunked.
  return FormatPushHead(response.base(), id, timeout, response.body().size());
}

std::string FormatPushHead(const http::response_header<>& response,
                           std::string_view id, std::string_view timeout,
                           std::optional<std::uint64_t> body_size) {
  std::string out;
  out.reserve(512);
  unsigned code = response.result_int();
  std::string_view reason = response.reason();
  if (reason.empty())
    reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append("HTTP/1.1 ")
      .append(std::to_string(code))
      .append(" ")
      .append(reason)
      .append("\r\n");
  for (const auto& field : response) {
    if (!dropped(field.name_string()))
      appendField(out, field.name_string(), field.value());
  }
  appendField(out, protocol::kScrapeIdField, id);
  if (!timeout.empty())
    appendField(out, protocol::kScrapeTimeoutField, timeout);
  // A size of 0 is still a size and gives "Content-Length: 0"; only nullopt gives chunked, and
  // then the caller must send the body in chunks.
  if (body_size) {
    appendField(out, "Content-Length", std::to_string(*body_size));
  } else {
    appendField(out, "Transfer-Encoding", "chunked");
  }
  out.append("\r\n");
  return out;
}

ScrapeResponse ErrorResponse(int status, std::string_view text) {
  ScrapeResponse r;
  r.result(static_cast<unsigned>(status));
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  // The newline counts towards the length: "abc" makes a body of 4 bytes.
  r.body().assign(text).push_back('\n');
  return r;
}

}  // namespace tolvaren::client
