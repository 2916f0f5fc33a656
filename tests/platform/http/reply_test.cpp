/*
 * Compares reply heads byte for byte. AppendReplyHead writes the status line and fields and
 * returns whether the connection stays open and whether a body is to be sent; one table runs it
 * over the statuses, request kinds and handler fields that change the framing. ErrorReply builds a
 * complete reply, body included, and sets its own Date, so only the text on either side of the
 * date is compared.
 */
#include "platform/http/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvaren::platform::http {
namespace {

// Every case sets Date itself, so heads are fixed bytes.
HeaderSet Fields(std::vector<std::pair<std::string, std::string>> fields) {
  HeaderSet h;
  h.Add("Date", "Thu, 17 Dec 2026 06:00:00 GMT");
  for (auto& [name, value] : fields) h.Add(name, std::move(value));
  return h;
}

// Where this line falls in a wanted head matters: the handler's fields go out in name order, so
// its Content-Type comes before Date, while a sniffed type and the framing fields are written
// after them all.
constexpr std::string_view kDate = "Date: Thu, 17 Dec 2026 06:00:00 GMT\r\n";

TEST(ReplyHeadTest, FramesRepliesAsATable) {
  // In the last row the CR and the LF each become a space and the outer spaces are trimmed, giving
  // "a  b", so a value cannot start a header line of its own. The field named "Bad Name" is left
  // out.
  const struct {
    const char* what;
    int status;
    HeaderSet fields;
    std::string body;
    // keep_alive is what the caller asks for; a Connection: close field or a 1xx status turns it
    // into false in the result.
    bool head, http10, keep_alive;
    std::string want;
    // want_body is false for an empty body too, not just for HEAD and 204.
    bool want_keep_alive, want_body;
  } cases[] = {
      {"sniffed type, length", 200, Fields({}), "hello", false, false, true,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: "
           "5\r\n\r\n",
       true, true},
      {"the handler's framing fields are replaced", 200,
       Fields({{"Content-Type", "x/y"},
               {"Content-Length", "99"},
               {"Transfer-Encoding", "chunked"}}),
       "ab", false, false, true,
       "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n" + std::string(kDate) +
           "Content-Length: 2\r\n\r\n",
       true, true},
      {"no type for an encoded body", 200,
       Fields({{"Content-Encoding", "gzip"}}), "\x1f\x8b", false, false, true,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + std::string(kDate) +
           "Content-Length: 2\r\n\r\n",
       true, true},
      {"a HEAD reply keeps a declared length and sends no body", 200,
       Fields({{"Content-Length", "42"}}), "", true, false, true,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "Content-Length: 42\r\n\r\n",
       true, false},
      {"204 has no body framing", 204, Fields({}), "", false, false, true,
       "HTTP/1.1 204 No Content\r\n" + std::string(kDate) + "\r\n", true,
       false},
      {"the handler's close ends the connection", 200,
       Fields({{"Connection", "close"}}), "", false, false, true,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "Content-Length: 0\r\nConnection: close\r\n\r\n",
       false, false},
      {"a final 1xx ends the connection", 101, Fields({}), "", false, false,
       true,
       "HTTP/1.1 101 Switching Protocols\r\n" + std::string(kDate) +
           "Connection: close\r\n\r\n",
       false, false},
      {"kept-alive HTTP/1.0 says so", 200, Fields({}), "", false, true, true,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true, false},
      {"unknown status, value with line breaks, name that is no token", 599,
       Fields({{"X-A", " a\r\nb "}, {"Bad Name", "x"}}), "", false, false,
       false,
       "HTTP/1.1 599 status code 599\r\n" + std::string(kDate) +
           "X-A: a  b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false, false},
  };
  for (const auto& c : cases) {
    std::string out;
    const ReplyFraming got = AppendReplyHead(out, c.status, c.fields, c.body,
                                             c.head, c.http10, c.keep_alive);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_EQ(got.keep_alive, c.want_keep_alive) << c.what;
    EXPECT_EQ(got.send_body, c.want_body) << c.what;
  }
}

TEST(ReplyHeadTest, ErrorRepliesAreClosingPlainText) {
  const std::string reply =
      ErrorReply(431, "431 Request Header Fields Too Large");
  // The length is 36 because the body is the 35 characters of the status text plus a line break.
  EXPECT_TRUE(reply.starts_with(
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 36\r\nDate: "))
      << reply;
  EXPECT_TRUE(reply.ends_with(
      " GMT\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large\n"))
      << reply;
}

}  // namespace
}  // namespace tolvaren::platform::http
