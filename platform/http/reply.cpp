/*
 * Builds the text of HTTP/1.1 replies in a caller's string and settles how body and connection are
 * framed. The two public head builders pick a Length and hand over to AppendHead, which writes the
 * head in wire order and returns the choices the sender has to follow. Replies to unreadable
 * requests take another path: UnreadableRequestReply turns a read error into a status and text,
 * and ErrorReply makes a whole message of such a pair. The one thing kept here between calls is
 * each thread's formatted date.
 */
#include "platform/http/reply.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <ctime>

#include "platform/http/request_parser.h"
#include "platform/http/sniff.h"

namespace tolvaren::platform::http {

namespace {

namespace bhttp = boost::beast::http;

// Line ends count as blanks, so AppendFieldValue trims them at the edges and has to replace only
// those inside a value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// For example, " a\r\nb\n" is trimmed to "a\r\nb" and goes out as "a", two spaces, "b". A value of
// blanks alone appends nothing.
void AppendFieldValue(std::string& out, std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

namespace {

// Each value is parsed as a comma-separated list and compared without regard to case, so
// "keep-alive, Close" matches and "closed" does not.
bool HasCloseToken(HeaderSet::Values values) {
  for (const std::string& v : values) {
    if (bhttp::token_list{v}.exists("close")) return true;
  }
  return false;
}

void AppendDecimal(std::string& out, std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. They are produced
  // lowest first and so appended backwards.
  char digits[20];
  int i = 0;
  // The test comes last so that 0 still writes one digit.
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (i > 0) out.push_back(digits[--i]);
}

// Each of the three digits is computed on its own (404 gives 4, 0, 4), so the status must lie
// between 0 and 999.
void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    // An unlisted status still gets a phrase: 299 gives "HTTP/1.1 299 status code 299".
    out.append("status code ");
    AppendDecimal(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

}  // namespace

namespace {

// How the head says where the body ends.
enum class Length {
  kOfBody,    // Content-Length: the body's size (a HEAD reply: any declared)
  kDeclared,  // Content-Length: the declared size of a body still to come
  kChunked,   // Transfer-Encoding: chunked
  kToClose,   // nothing: the body ends with the connection (HTTP/1.0)
};

// The head of either kind of reply: `body` is the whole body, or the first
// bytes of a streamed one (enough to sniff its type).
ReplyFraming AppendHead(std::string& out, int status, const HeaderSet& fields,
                        std::string_view body, Length length,
                        std::uint64_t declared_size, bool head, bool keep_alive,
                        bool http10) {
  // These statuses end with their head by the protocol, so below they get neither a sniffed type
  // nor a framing field, and send_body stays false even if a body was passed.
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  // After a final 1xx the peer still waits for a reply that will never come.
  if (status < 200 || HasCloseToken(fields.GetAll("Connection"))) {
    keep_alive = false;
  }
  // The close is the only mark of the body's end here. A 204 or 304 has no body to end and may
  // keep its connection.
  if (body_allowed && length == Length::kToClose) keep_alive = false;
  // One allocation for the head: its fields, and room for the status line and
  // the fields added here.
  std::size_t size = out.size() + 160;
  // The 4 is for the colon, the space and the CR LF of a field. Fields skipped below are counted
  // too, which only makes the estimate larger.
  for (const auto& [name, value] : fields)
    size += name.size() + value.size() + 4;
  out.reserve(size);
  AppendStatusLine(out, status);
  for (const auto& [name, value] : fields) {
    // The first three would contradict or repeat the framing written below. Names are appended as
    // they are, unlike values, so one that is no token must not get through.
    if (name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Connection" || !IsFieldName(name)) {
      continue;
    }
    out.append(name);
    out.append(": ");
    AppendFieldValue(out, value);
    out.append("\r\n");
  }
  // Encoded bytes would be sniffed as their compression format instead of the content, hence the
  // Content-Encoding test. A HEAD reply is sniffed as well, so that its fields match those of a
  // GET.
  if (body_allowed && !body.empty() && !fields.Has("Content-Type") &&
      fields.Get("Content-Encoding").empty()) {
    out.append("Content-Type: ");
    out.append(DetectContentType(body));
    out.append("\r\n");
  }
  bool send_body = body_allowed && !head;
  if (body_allowed) {
    switch (length) {
      case Length::kOfBody: {
        const std::string_view declared = fields.Get("Content-Length");
        // No body follows a HEAD reply, so the handler's number cannot disagree with what is sent.
        // Other replies get the measured size instead.
        if (head && !declared.empty()) {
          out.append("Content-Length: ");
          AppendFieldValue(out, declared);
          out.append("\r\n");
        } else if (!head || !body.empty()) {
          // An empty body gives "Content-Length: 0" except on a HEAD reply, which then goes
          // without the field: 0 would claim that the same GET has an empty body.
          out.append("Content-Length: ");
          AppendDecimal(out, body.size());
          out.append("\r\n");
        }
        send_body = send_body && !body.empty();
        break;
      }
      case Length::kDeclared:
        out.append("Content-Length: ");
        AppendDecimal(out, declared_size);
        out.append("\r\n");
        send_body = send_body && declared_size != 0;
        break;
      case Length::kChunked:
        // With the size unknown, send_body stays true even if no byte ever comes, because the last
        // chunk must still be written. For HEAD both the field and the chunked flag are left out.
        if (!head) out.append("Transfer-Encoding: chunked\r\n");
        break;
      case Length::kToClose:
        break;
    }
  }
  if (!fields.Has("Date")) {
    out.append("Date: ");
    AppendHttpDate(out);
    out.append("\r\n");
  }
  // HTTP/1.1 connections persist by default, so just the close needs saying there, while an
  // HTTP/1.0 client must be told that its connection stays open.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return ReplyFraming{
      .keep_alive = keep_alive,
      .send_body = send_body,
      .chunked = send_body && length == Length::kChunked,
  };
}

}  // namespace

ReplyFraming AppendReplyHead(std::string& out, int status,
                             const HeaderSet& fields, std::string_view body,
                             bool head, bool http10, bool keep_alive) {
  // AppendHead takes keep_alive before http10, the reverse of this signature. Both are bool, so
  // swapped arguments would still compile.
  return AppendHead(out, status, fields, body, Length::kOfBody, 0, head,
                    keep_alive, http10);
}

ReplyFraming AppendStreamedReplyHead(std::string& out, int status,
                                     const HeaderSet& fields,
                                     std::string_view first_bytes,
                                     std::optional<std::uint64_t> length,
                                     bool head, bool http10, bool keep_alive) {
  // The test is whether a length is present, not its value: a known length of 0 is declared, not
  // chunked. HTTP/1.0 has no chunked coding, which leaves closing the connection.
  const Length framing = length   ? Length::kDeclared
                         : http10 ? Length::kToClose
                                  : Length::kChunked;
  return AppendHead(out, status, fields, first_bytes, framing,
                    length.value_or(0), head, keep_alive, http10);
}

std::string ErrorReply(int status, std::string_view text) {
  std::string reply;
  AppendStatusLine(reply, status);
  reply.append(
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: ");
  // The extra one is the line feed appended after the text: "400 Bad Request" has 15 characters
  // and is declared as 16.
  AppendDecimal(reply, text.size() + 1);
  reply.append("\r\nDate: ");
  AppendHttpDate(reply);
  reply.append("\r\nConnection: close\r\n\r\n");
  reply.append(text);
  reply.push_back('\n');
  return reply;
}

namespace {

// True when the unparsed request line ends in a well-formed version other
// than HTTP/1.0 or HTTP/1.1 (the parser takes only those and rejects others
// as it rejects malformed ones).
bool NamesOtherVersion(std::string_view unparsed) {
  std::string_view line = unparsed.substr(0, unparsed.find("\r\n"));
  // Nine is the size of " HTTP/2.0" with its leading space. "GET / HTTP/2.0" passes, whereas "GET
  // / HTTP/2" has no minor digit and ends as a plain 400.
  if (line.size() < 9) return false;
  const std::string_view v = line.substr(line.size() - 9);
  return v.starts_with(" HTTP/") && v[6] >= '0' && v[6] <= '9' && v[7] == '.' &&
         v[8] >= '0' && v[8] <= '9';
}

}  // namespace

std::optional<OwnReply> UnreadableRequestReply(
    const boost::system::error_code& ec, std::string_view unparsed) {
  // The server's own codes must be tested before the category check below: they belong to the
  // generic category, so that check would leave them unanswered.
  if (ec == kExpectationFailed) return OwnReply{417, "417 Expectation Failed"};
  if (ec == kOverBudget) {
    return OwnReply{
        503, "503 Service Unavailable: too many request bodies in flight"};
  }
  if (ec == kHeadTimeout) return OwnReply{408, "408 Request Timeout"};
  if (ec == kIdleTimeout) return std::nullopt;  // closed without a word
  // need_more serves only to name the category of Beast's HTTP errors. A code from elsewhere is no
  // complaint about the request's syntax, and the two listed codes mean that the input ended.
  if (ec.category() !=
          bhttp::make_error_code(bhttp::error::need_more).category() ||
      ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return std::nullopt;  // the peer went away, or the socket failed
  }
  if (ec == bhttp::error::bad_version && NamesOtherVersion(unparsed)) {
    return OwnReply{505, "505 HTTP Version Not Supported"};
  }
  if (ec == bhttp::error::header_limit) {
    return OwnReply{431, "431 Request Header Fields Too Large"};
  }
  if (ec == bhttp::error::body_limit) {
    return OwnReply{413, "http: request body too large"};
  }
  // The parser's remaining errors end here, among them a bad target, a second Host field and a
  // transfer coding that is not chunked.
  return OwnReply{400, "400 Bad Request"};
}

// The views point at string literals and stay valid for the whole run. AppendStatusLine relies on
// the empty result for an unlisted status to write its substitute.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void AppendHttpDate(std::string& out) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct Cache {
    // No current time equals -1, so a thread's first call fills the text before it is used. The
    // comparison is for inequality, so a clock set back also formats anew.
    std::time_t second = -1;
    char text[29];
  };
  thread_local Cache cache;
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cache.second) {
    std::tm tm;
    ::gmtime_r(&now, &tm);
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    char* p = cache.text;
    // Names are packed three letters each and indexed from zero: weekday 1 starts at offset 3,
    // "Mon". They stay English whatever the locale, as HTTP requires.
    std::copy_n(kDays + 3 * tm.tm_wday, 3, p);
    p[3] = ',';
    p[4] = ' ';
    two(p + 5, tm.tm_mday);
    p[7] = ' ';
    std::copy_n(kMonths + 3 * tm.tm_mon, 3, p + 8);
    p[11] = ' ';
    const int year = tm.tm_year + 1900;
    // The year goes out as two pairs: 2006 gives 20 here and 06 next.
    two(p + 12, year / 100 % 100);
    two(p + 14, year % 100);
    p[16] = ' ';
    two(p + 17, tm.tm_hour);
    p[19] = ':';
    two(p + 20, tm.tm_min);
    p[22] = ':';
    two(p + 23, tm.tm_sec);
    std::copy_n(" GMT", 4, p + 25);
    cache.second = now;
  }
  // The text has no terminating zero, so its size of 29 must be passed.
  out.append(cache.text, sizeof cache.text);
}

}  // namespace tolvaren::platform::http
