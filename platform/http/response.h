#pragma once

#include <string>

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
  std::string body;
  /// How the pushed message framed its body; its own framing fields are kept in
  /// `headers` only where they still describe `body` truthfully.
  bool chunked = false;
};

}  // namespace tolvaren::platform::http
