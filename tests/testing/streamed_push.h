#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/push_reader.h"

namespace tolvaren::testing {

/// The header set as "Name: value" lines, in the set's order.
inline std::vector<std::string> FieldLines(
    const platform::http::HeaderSet& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers)
    lines.push_back(name + ": " + value);
  return lines;
}

// A message read as a push that streams is: its head from its first bytes,
// then its body decoded `piece` bytes at a time; a message that ends before
// its head does is read whole.
struct Streamed {
  std::optional<std::string> error;
  int status_code = 0;
  std::string reason;
  std::vector<std::string> fields;
  std::string body;
  bool chunked = false;
};

inline Streamed ReadStreamed(std::string_view message, std::size_t piece) {
  Streamed out;
  std::size_t at = 0;
  auto next = [&] {
    const std::string_view bytes = message.substr(at, piece);
    at += bytes.size();
    return bytes;
  };
  std::string buffered;
  std::optional<protocol::PushedHead> head;
  while (!head) {
    if (at == message.size()) {
      auto whole = protocol::ReadResponse(buffered);
      if (!whole) {
        out.error = whole.error().message;
      } else {
        out.status_code = whole->status_code;
        out.reason = whole->status;
        out.fields = FieldLines(whole->headers);
        out.body = whole->Body();
        out.chunked = whole->chunked;
      }
      return out;
    }
    buffered.append(next());
    auto read = protocol::ReadResponseHead(buffered);
    if (!read) {
      out.error = read.error().message;
      return out;
    }
    if (*read) head = std::move(**read);
  }
  out.status_code = head->response.status_code;
  out.reason = head->response.status;
  out.fields = FieldLines(head->response.headers);
  out.chunked = head->response.chunked;
  protocol::BodyDecoder decoder(head->framing);
  std::string pending = buffered.substr(head->size);
  for (;;) {
    // As the relay takes a piece: whole when it is all body, else decoded.
    std::string piece;
    if (!decoder.TakeWhole(pending, piece)) {
      auto used = decoder.Decode(pending, piece);
      if (!used) {
        out.error = used.error().message;
        return out;
      }
      pending.erase(0, *used);
    }
    out.body += piece;
    if (decoder.done()) return out;
    if (at == message.size()) {
      if (auto err = decoder.End(pending)) out.error = err->message;
      return out;
    }
    pending.append(next());
  }
}

}  // namespace tolvaren::testing
