/*
 * Writes the head of an HTTP/1.1 response as text, so that the response can itself travel as a
 * message body. The overload taking a whole response hands its header part and body size to the
 * other, which writes the status line, the fields that pass the filter, then its own ID, timeout
 * and framing fields. Filtering first keeps a copied Content-Length from standing beside the new
 * one.
 */
#include "protocol/push_writer.h"

#include <array>
#include <boost/beast/http/status.hpp>

#include "platform/text/ascii.h"
#include "protocol/fields.h"

namespace tolvaren::protocol {

namespace beast_http = boost::beast::http;

namespace {

// Fields that describe one hop or the old framing, and the two that the push
// writes itself.
bool dropped(std::string_view name) {
  using platform::text::EqualsIgnoreCase;
  return IsHopByHop(name) || EqualsIgnoreCase(name, "Content-Length") ||
         EqualsIgnoreCase(name, kScrapeIdField) ||
         EqualsIgnoreCase(name, kScrapeTimeoutField);
}

void appendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string FormatPushHead(const ScrapeResponse& response, std::string_view id,
                           std::string_view timeout) {
  // The size is known here, so this path never ends in chunked framing.
  return FormatPushHead(response.base(), id, timeout, response.body().size());
}

std::string FormatPushHead(const beast_http::response_header<>& response,
                           std::string_view id, std::string_view timeout,
                           std::optional<std::uint64_t> body_size) {
  std::string out;
  out.reserve(512);
  unsigned code = response.result_int();
  std::string_view reason = response.reason();
  // A response without its own reason text gets the standard one: 404 becomes "Not Found".
  if (reason.empty())
    reason = beast_http::obsolete_reason(static_cast<beast_http::status>(code));
  out.append("HTTP/1.1 ")
      .append(std::to_string(code))
      .append(" ")
      .append(reason)
      .append("\r\n");
  for (const auto& field : response) {
    if (!dropped(field.name_string()))
      appendField(out, field.name_string(), field.value());
  }
  appendField(out, kScrapeIdField, id);
  if (!timeout.empty()) appendField(out, kScrapeTimeoutField, timeout);
  // A size of 0 still counts as known and gives "Content-Length: 0"; only nullopt selects chunked,
  // and the caller must then send the body in chunks.
  if (body_size) {
    appendField(out, "Content-Length", std::to_string(*body_size));
  } else {
    appendField(out, "Transfer-Encoding", "chunked");
  }
  out.append("\r\n");
  return out;
}

}  // namespace tolvaren::protocol
