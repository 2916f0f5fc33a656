#include "protocol/push_writer.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>

namespace tolvaren::protocol {
namespace {

namespace beast_http = boost::beast::http;

// The push body as it goes out: the head, then the page from where it is.
std::string pushBody(const ScrapeResponse& response, std::string_view id,
                     std::string_view timeout) {
  return FormatPushHead(response, id, timeout) + response.body();
}

ScrapeResponse parse(std::string_view bytes) {
  beast_http::response_parser<beast_http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  return parser.release();
}

TEST(FormatPushHead, WritesTheWholeResponseWithIdTimeoutAndLength) {
  // As read from a target that answered with chunked coding: the body is
  // decoded, the old framing and hop-by-hop fields must not travel on.
  auto scraped = parse(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain; version=0.0.4\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Connection: keep-alive\r\n"
      "Id: forged\r\n"
      "X-Extra: 1\r\n"
      "X-Extra: 2\r\n"
      "\r\n"
      "5\r\nup 1\n\r\n0\r\n\r\n");
  EXPECT_EQ(pushBody(scraped, "the-id", "2.5"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; version=0.0.4\r\n"
            "X-Extra: 1\r\n"
            "X-Extra: 2\r\n"
            "Id: the-id\r\n"
            "X-Prometheus-Scrape-Timeout-Seconds: 2.5\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "up 1\n");
}

TEST(FormatPushHead, KeepsStatusReasonAndBinaryBody) {
  ScrapeResponse r;
  r.result(503);
  r.reason("Busy Now");
  r.set("Content-Encoding", "gzip");
  r.body() = std::string("\x1f\x8b\0\r\n\xff", 6);
  auto bytes = pushBody(r, "x", "");
  EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "HTTP/1.1 503 Busy Now");
  EXPECT_EQ(bytes.find("X-Prometheus-Scrape-Timeout-Seconds"),
            std::string::npos);
  auto back = parse(bytes);
  EXPECT_EQ(back.result_int(), 503u);
  EXPECT_EQ(back["Id"], "x");
  EXPECT_EQ(back["Content-Encoding"], "gzip");
  EXPECT_EQ(back.body(), r.body());
}

TEST(FormatPushHead, FillsAMissingReason) {
  ScrapeResponse r;
  r.result(404);
  auto bytes = pushBody(r, "x", "1");
  EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace tolvaren::protocol
