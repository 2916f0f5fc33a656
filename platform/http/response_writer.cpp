/*
 * Gathers one reply in memory. The first WriteHeader, Write or Stream fixes the status and moves
 * the header fields into sent_headers_; body bytes then collect in body_, and Finish runs the
 * observers.
 */
#include "platform/http/response_writer.h"

#include <algorithm>
#include <utility>

namespace tolvaren::platform::http {

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = std::move(headers_);
  headers_ = HeaderSet();
}

void ResponseWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  body_.append(bytes);
}

void ResponseWriter::Write(std::string&& bytes) { Write(std::move(bytes), 0); }

void ResponseWriter::Write(std::string&& storage, std::size_t offset) {
  WriteHeader(200);
  // An offset past the end gives an empty body; append would throw std::out_of_range for it.
  offset = std::min(offset, storage.size());
  if (body().empty()) {
    body_ = std::move(storage);
    body_offset_ = offset;
  } else {
    body_.append(storage, offset);
  }
}

void ResponseWriter::Stream(BodyPipeReader body) {
  WriteHeader(200);
  streamed_ = std::make_unique<BodyPipeReader>(std::move(body));
}

void ResponseWriter::OnFinish(
    std::function<void(const ResponseWriter&)> observer) {
  if (!on_finish_) {
    on_finish_ = std::move(observer);
    return;
  }
  // The newest observer wraps those before it: A, B and C registered in turn run as C, B, A.
  on_finish_ = [outer = std::move(on_finish_),
                inner = std::move(observer)](const ResponseWriter& w) {
    inner(w);
    outer(w);
  };
}

void ResponseWriter::Finish() {
  // on_finish_ is emptied before the call, so a second Finish runs nothing.
  if (on_finish_) std::exchange(on_finish_, nullptr)(*this);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.Write(std::move(body));
}

}  // namespace tolvaren::platform::http
