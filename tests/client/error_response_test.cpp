#include "client/error_response.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>

namespace tolvaren::client {
namespace {

namespace http = boost::beast::http;

ScrapeResponse parse(std::string_view bytes) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  return parser.release();
}

TEST(ErrorResponse, IsPlainTextWithTheMessage) {
  auto r = ErrorResponse(502, "Error scraping \"u\": connect: refused");
  EXPECT_EQ(r.result_int(), 502u);
  EXPECT_EQ(r["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body(), "Error scraping \"u\": connect: refused\n");
  auto back = parse(protocol::FormatPushHead(r, "id1", "3") + r.body());
  EXPECT_EQ(back.body(), r.body());
  EXPECT_EQ(back["X-Prometheus-Scrape-Timeout-Seconds"], "3");
}

}  // namespace
}  // namespace tolvaren::client
