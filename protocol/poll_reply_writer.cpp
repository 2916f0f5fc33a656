#include "protocol/poll_reply_writer.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace tolvaren::protocol {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Fields that the request line, the leading lines and the framing own.
bool IsWrittenSeparately(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

// Appends a field value with CR and LF as spaces and the surrounding blanks
// (space, tab, CR, LF) removed, so no value can end the line early.
void AppendValue(std::string& out, std::string_view v) {
  size_t begin = 0;
  size_t end = v.size();
  while (begin < end && IsSpace(v[begin])) ++begin;
  while (end > begin && IsSpace(v[end - 1])) --end;
  const std::string_view kept = v.substr(begin, end - begin);
  const size_t start = out.size();
  out.append(kept);
  // Looked for first (memchr): nearly no value holds one.
  if (kept.find('\r') == std::string_view::npos &&
      kept.find('\n') == std::string_view::npos) {
    return;
  }
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void AppendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendValue(out, value);
  out.append(kCrlf);
}

// An outgoing URI must not carry an IPv6 zone (RFC 6874): "[fe80::1%25eth0]:80"
// becomes "[fe80::1]:80". Returns the two pieces to write around the zone.
std::pair<std::string_view, std::string_view> SplitZone(std::string_view host) {
  if (host.empty() || host.front() != '[') return {host, {}};
  const size_t close = host.rfind(']');
  if (close == std::string_view::npos) return {host, {}};
  const size_t percent = host.substr(0, close).rfind('%');
  if (percent == std::string_view::npos) return {host, {}};
  return {host.substr(0, percent), host.substr(close)};
}

// Servers expect a length for these methods even when the body is empty.
bool WantsLengthWhenEmpty(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

void WriteProxyRequest(const http::Request& req, std::string& out) {
  const std::string_view method =
      req.method.empty() ? std::string_view("GET") : req.method;
  const auto [host_head, host_tail] =
      SplitZone(req.host.empty() ? req.url.host : req.host);
  const std::string_view path = req.url.escaped_path.empty()
                                    ? std::string_view("/")
                                    : req.url.escaped_path;
  const bool has_query = req.url.force_query || !req.url.raw_query.empty();

  const http::HeaderSet::Values user_agent = req.headers.GetAll("User-Agent");
  const std::string_view agent = user_agent.empty()
                                     ? kDefaultUserAgent
                                     : std::string_view(user_agent.front());
  const bool with_length = !req.body.empty() || WantsLengthWhenEmpty(method);

  size_t size = method.size() + req.url.scheme.size() +
                2 * (host_head.size() + host_tail.size()) + path.size() +
                req.url.raw_query.size() + agent.size() + req.body.size() + 96;
  for (const auto& [name, value] : req.headers) {
    size += name.size() + value.size() + 4;
  }
  out.reserve(out.size() + size);

  out.append(method);
  out += ' ';
  if (!req.url.scheme.empty()) {
    out.append(req.url.scheme);
    out.append("://");
    out.append(host_head);
    out.append(host_tail);
  }
  out.append(path);
  if (has_query) {
    out += '?';
    out.append(req.url.raw_query);
  }
  out.append(" HTTP/1.1\r\nHost: ");
  out.append(host_head);
  out.append(host_tail);
  out.append(kCrlf);

  // A User-Agent field that is present but empty asks for no line at all.
  if (!agent.empty()) AppendField(out, "User-Agent", agent);

  if (with_length) {
    char digits[24];
    char* end =
        std::to_chars(digits, digits + sizeof digits, req.body.size()).ptr;
    out.append("Content-Length: ");
    out.append(digits, static_cast<size_t>(end - digits));
    out.append(kCrlf);
  }

  for (const auto& [name, value] : req.headers) {
    // A name that is no token could break the message; it cannot be relayed.
    if (IsWrittenSeparately(name) || !http::IsFieldName(name)) continue;
    AppendField(out, name, value);
  }
  out.append(kCrlf);
  out.append(req.body);
}

}  // namespace tolvaren::protocol
