/*
 * Fills a Request from the callbacks of a Beast parser as bytes are fed to put(). The request line
 * and fields come first; on_header_impl then checks the framing, hands over the collected fields
 * and decides whether the body is streamed, which the body callbacks depend on. Body bytes are
 * appended to the request, left in place at its end, or recorded as spans of a piece. Unless the
 * body streams, fits checks announced sizes against the budget and take books the bytes that
 * arrive.
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <utility>

#include "platform/http/url.h"

namespace tolvaren::platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A body's declared length is reserved up to this on the peer's word alone;
// beyond it the body grows as its bytes arrive.
constexpr std::size_t kBodyReserve = 256 << 10;

}  // namespace

// These four codes use distinct generic conditions, so they can be told apart by comparison and
// never equal a parser error, whose category differs. Their message() describes the borrowed
// condition, not the meaning here.
const boost::system::error_code kOverBudget =
    make_error_code(boost::system::errc::no_buffer_space);
const boost::system::error_code kExpectationFailed =
    make_error_code(boost::system::errc::operation_not_supported);
const boost::system::error_code kHeadTimeout =
    make_error_code(boost::system::errc::timed_out);
const boost::system::error_code kIdleTimeout =
    make_error_code(boost::system::errc::connection_aborted);

RequestParser::RequestParser(Request& req, BodyBudget* budget,
                             std::uint64_t max_body)
    : req_(req), budget_(budget) {
  // The base parser enforces both limits and reports header_limit or body_limit, which
  // UnreadableRequestReply answers with 431 and 413.
  header_limit(kMaxHeaderBytes);
  body_limit(max_body);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method,
                                    string_view target, int version,
                                    error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.raw_target.assign(target.data(), target.size());
  // Beast passes the version as one number: 11 becomes major 1, minor 1.
  req_.version_major = version / 10;
  req_.version_minor = version % 10;
  // The asterisk of "OPTIONS *" is not a URL, so it is stored by hand without being parsed.
  if (req_.raw_target == "*") {
    req_.url.path.assign(1, '*');
    req_.url.escaped_path.assign(1, '*');
    return;
  }
  auto url = ParseRequestTarget(req_.raw_target, req_.method == "CONNECT");
  if (!url) {
    ec = bhttp::error::bad_target;
    return;
  }
  req_.url = std::move(*url);
}

// A second Host field fails the request even if it repeats the first, since fields are counted,
// not compared.
void RequestParser::on_field_impl(bhttp::field name, string_view name_string,
                                  string_view value, error_code& ec) {
  if (is_header_done()) return;  // chunked trailer fields are not headers
  const std::string_view v(value.data(), value.size());
  switch (name) {
    case bhttp::field::host:
      // The host travels in Request::host, not among the fields.
      if (host_fields_++ > 0) ec = bhttp::error::bad_value;
      req_.host.assign(v);
      return;
    case bhttp::field::expect:
      if (beast::iequals(value, "100-continue")) {
        expects_continue_ = true;
      } else {
        // Only noted here: Advance refuses the request once the head is complete.
        unknown_expectation_ = true;
      }
      break;
    case bhttp::field::transfer_encoding:
      transfer_encoding_ = true;
      break;
    default:
      break;
  }
  // Collected and added at once: adding one by one would shift the set for
  // every field that sorts before the last.
  fields_.emplace_back(std::string(name_string.data(), name_string.size()),
                       std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  // A transfer coding other than a final "chunked" leaves no way to find the
  // end of the body.
  if (transfer_encoding_ && !chunked()) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  req_.headers.AddFields(std::move(fields_));
  req_.body_chunked = chunked();
  // The host of an absolute target takes precedence over the Host field.
  if (!req_.url.host.empty()) req_.host = req_.url.host;
  if (wants_stream_ != nullptr && *wants_stream_) {
    const auto length = content_length();
    // The predicate is called last, so it sees the complete head and is asked only where streaming
    // is possible: a declared 262144 bytes is read whole, 262145 is put to it.
    streaming_ = (chunked() || (length && *length > kStreamedBodyOver)) &&
                 (*wants_stream_)(req_);
  }
}

void RequestParser::on_body_init_impl(
    const boost::optional<std::uint64_t>& length, error_code& ec) {
  // A declared body that exceeds the budget fails here, before its bytes are read.
  if (!length || streaming_ || !fits(*length, ec)) return;
  req_.body.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReserve)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (!take(body.size(), ec)) return 0;
  // In place, ReadBody has already put these bytes at the body's end, and appending would double
  // them. They are charged to the budget either way.
  if (!in_place_) req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view,
                                         error_code& ec) {
  fits(size, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body,
                                              error_code& ec) {
  if (!take(body.size(), ec)) return 0;
  if (spans_ != nullptr) {
    const auto offset = static_cast<std::uint32_t>(body.data() - spans_base_);
    const auto size = static_cast<std::uint32_t>(body.size());
    // Data of one chunk split over two put() calls joins up: span {10, 5} followed by 7 bytes at
    // offset 15 becomes {10, 12}.
    if (!spans_->empty() &&
        spans_->back().offset + spans_->back().size == offset) {
      spans_->back().size += size;
    } else {
      spans_->push_back({offset, size});
    }
    return body.size();
  }
  req_.body.append(body.data(), body.size());
  return body.size();
}

// Books nothing; the bytes are charged by take when they arrive. Without a budget everything fits.
bool RequestParser::fits(std::uint64_t n, error_code& ec) {
  if (budget_ == nullptr || streaming_ || budget_->Fits(n)) return true;
  ec = kOverBudget;
  return false;
}

bool RequestParser::take(std::uint64_t n, error_code& ec) {
  if (budget_ == nullptr || n == 0 || streaming_) return true;
  // The share belongs to the request, so the booking outlives this parser.
  if (!req_.body_share.Take(*budget_, n)) {
    ec = kOverBudget;
    return false;
  }
  return true;
}

}  // namespace tolvaren::platform::http
