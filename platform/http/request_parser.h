#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/http/body_budget.h"
#include "platform/http/body_piece.h"
#include "platform/http/header_set.h"
#include "platform/http/request.h"

namespace tolvaren::platform::http {

/// Limits of the request parser: the request line with the fields, and, by
/// default, the decoded body.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::uint64_t kMaxBodyBytes = 64 << 20;

/// A body up to this size is read whole even where its handler could read
/// it piece by piece: one read or two bring it.
inline constexpr std::uint64_t kStreamedBodyOver = 256 << 10;

/// Reported by the parser when a body would exceed the server's body budget.
extern const boost::system::error_code kOverBudget;
/// Why a request could not be read, beside the parser's own errors: it names
/// an expectation other than 100-continue; its head took too long; the
/// kept-alive connection sat idle waiting for it.
extern const boost::system::error_code kExpectationFailed;
extern const boost::system::error_code kHeadTimeout;
extern const boost::system::error_code kIdleTimeout;

/// Parses one request straight into a Request: fields canonicalised in order
/// (the Host field kept apart in Request::host), the body of either framing
/// read whole, within kMaxHeaderBytes and `max_body`. Feed it with put()
/// as a Beast parser. Lives only while the request is read; the Request it
/// fills outlives it. One thread.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  /// A body over `max_body`, or one that does not fit in `budget` (when
  /// set), is refused before it is read; its bytes are taken as they arrive,
  /// into the request's body_share.
  RequestParser(Request& req, BodyBudget* budget,
                std::uint64_t max_body = kMaxBodyBytes);

  /// Asks `wants_stream` (when set) of each request whose head is complete
  /// and whose body is chunked or longer than kStreamedBodyOver: a body it
  /// says yes to is its handler's to read piece by piece (streaming()), and
  /// takes nothing from the budget, since only one piece of it is held at a
  /// time. `wants_stream` must outlive the parser.
  void set_stream_predicate(
      const std::function<bool(const Request&)>* wants_stream) {
    wants_stream_ = wants_stream;
  }
  /// The body is to be read piece by piece.
  bool streaming() const { return streaming_; }

  Request& request() { return req_; }
  bool expects_continue() const { return expects_continue_; }
  /// While set, body bytes handed to put() already lie at the end of the
  /// request's body, read there directly.
  void set_in_place(bool in_place) { in_place_ = in_place; }
  bool unknown_expectation() const { return unknown_expectation_; }
  /// While set, the bytes handed to put() lie in `base`'s storage and stay
  /// there: the chunk data among them is recorded in `spans` (offsets from
  /// `base`) instead of appended to the body. Null to end it.
  void set_spans(const char* base, std::vector<BodyPiece::Span>* spans) {
    spans_base_ = base;
    spans_ = spans;
  }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method,
                       string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string,
                     string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view,
                            error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body,
                                 error_code&) override;
  void on_finish_impl(error_code&) override {}
  bool take(std::uint64_t n, error_code& ec);
  bool fits(std::uint64_t n, error_code& ec);

  Request& req_;
  BodyBudget* const budget_;
  HeaderSet::Fields fields_;  // until the header is complete
  int host_fields_ = 0;
  bool expects_continue_ = false;
  bool unknown_expectation_ = false;
  bool transfer_encoding_ = false;
  bool in_place_ = false;
  const std::function<bool(const Request&)>* wants_stream_ = nullptr;
  const char* spans_base_ = nullptr;
  std::vector<BodyPiece::Span>* spans_ = nullptr;
  bool streaming_ = false;
};

}  // namespace tolvaren::platform::http
