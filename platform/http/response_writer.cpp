#include "platform/http/response_writer.h"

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

void ResponseWriter::Write(std::string&& bytes) {
  WriteHeader(200);
  if (body_.empty()) {
    body_ = std::move(bytes);
  } else {
    body_.append(bytes);
  }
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
