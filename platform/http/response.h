#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/body_budget.h"
#include "platform/http/body_pipe.h"
#include "platform/http/header_set.h"

namespace tolvaren::platform::http {

/// A response message read from bytes (a pushed scrape result): status line,
/// canonical header fields, and the body already decoded from its framing.
struct Response {
  std::string proto;  // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  int status_code = 0;
  std::string status;  // reason phrase
  HeaderSet headers;
  /// The body is `body` from `body_offset` on: one cut from a pushed message
  /// keeps the message's storage, head and all, rather than moving the whole
  /// body up by the head's length. Read it through Body().
  std::string body;
  std::size_t body_offset = 0;
  std::string_view Body() const {
    return std::string_view(body).substr(std::min(body_offset, body.size()));
  }
  /// How the pushed message framed its body; its own framing fields are kept in
  /// `headers` only where they still describe `body` truthfully.
  bool chunked = false;
  /// The body budget's bytes for the request body this message came in (a
  /// push), given back when the message goes.
  BodyBudget::Share body_share;
  /// Set when the body is passed on as it arrives: `body` is then empty, and
  /// the rest comes from here.
  BodyPipeReader streamed_body;
  bool streamed = false;
};

}  // namespace tolvaren::platform::http
