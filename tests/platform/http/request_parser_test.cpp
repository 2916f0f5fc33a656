#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/reply.h"

namespace tolvaren::platform::http {
namespace {

// Feeds `text` whole; the parser's error, if any.
boost::system::error_code Parse(RequestParser& parser, std::string_view text) {
  boost::system::error_code ec;
  parser.eager(true);
  while (!text.empty() && !parser.is_done()) {
    const std::size_t used =
        parser.put(boost::asio::buffer(text.data(), text.size()), ec);
    text.remove_prefix(used);
    if (ec || used == 0) break;
  }
  return ec;
}

// A head at the 1 MiB limit holds some 60,000 fields: adding them field by
// field into the sorted set took seconds of CPU per request.
TEST(RequestParserTest, ManyFieldsStayNLogN) {
  constexpr std::uint64_t n = 60'000;
  constexpr std::uint64_t log_n = 16;
  std::string head = "GET /clients HTTP/1.1\r\nHost: relay\r\n";
  for (std::uint64_t i = n; i > 0; --i) {
    head += "X-" + std::to_string(i) + ": v\r\n";
  }
  head += "\r\n";
  ASSERT_LT(head.size(), kMaxHeaderBytes);

  Request req;
  RequestParser parser(req, nullptr);
  const HeaderSetWork before = HeaderSetWorkOnThisThread();
  EXPECT_FALSE(Parse(parser, head));
  const HeaderSetWork after = HeaderSetWorkOnThisThread();
  ASSERT_TRUE(parser.is_done());
  EXPECT_EQ(req.headers.size(), n);
  EXPECT_EQ(req.host, "relay");
  EXPECT_LE(after.moves - before.moves, 4 * n * log_n);
  EXPECT_LE(after.comparisons - before.comparisons, 8 * n * log_n);
}

TEST(RequestParserTest, RefusesBodiesThatDoNotFitAndHoldsOnlyBytesThatCame) {
  BodyBudget budget(10);
  const struct {
    std::string request;
    bool refused;
    std::uint64_t held;
  } cases[] = {
      // A declared length that fits holds only the bytes sent so far: a peer
      // that declares much and stalls cannot hold the budget.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\na", false, 1},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcd", false,
       4},
      // Refused before a byte is read.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\na", true, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n7\r\nabc",
       true, 4},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffff\r\nab",
       true, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nab",
       false, 2},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, 0},
  };
  for (const auto& c : cases) {
    {
      Request req;
      RequestParser parser(req, &budget);
      const auto ec = Parse(parser, c.request);
      EXPECT_EQ(ec == kOverBudget, c.refused) << c.request << ec.message();
      EXPECT_EQ(req.body_share.bytes(), c.held) << c.request;
      EXPECT_EQ(budget.in_use(), c.held) << c.request;
      // A copy of the request holds none of it; a move hands it on.
      const Request copy = req;
      EXPECT_EQ(copy.body_share.bytes(), 0u);
      const Request moved = std::move(req);
      EXPECT_EQ(budget.in_use(), c.held) << c.request;
    }
    // Given back with the request that held it.
    EXPECT_EQ(budget.in_use(), 0u) << c.request;
  }
}

// What a request that fails to read is answered, from the parser's error (or
// the reader's) and what the parser left of it, as a connection has it.
TEST(UnreadableRequestReplyTest, AnswersEachFailureAsATable) {
  const std::string huge_head =
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHeaderBytes, 'a');
  const struct {
    std::string request;
    int status;  // 0: no answer
    std::string_view text;
  } parsed[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Field: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1x\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505,
       "505 HTTP Version Not Supported"},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505,
       "505 HTTP Version Not Supported"},
      {huge_head, 431, "431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
       413, "http: request body too large"},
  };
  for (const auto& c : parsed) {
    Request req;
    RequestParser parser(req, nullptr);
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used =
        parser.put(boost::asio::buffer(c.request.data(), c.request.size()), ec);
    ASSERT_TRUE(ec) << c.request.substr(0, 40);
    const auto reply =
        UnreadableRequestReply(ec, std::string_view(c.request).substr(used));
    ASSERT_TRUE(reply) << c.request.substr(0, 40);
    EXPECT_EQ(*reply, (OwnReply{c.status, c.text})) << c.request.substr(0, 40);
  }

  namespace bhttp = boost::beast::http;
  const struct {
    boost::system::error_code ec;
    std::optional<OwnReply> want;
  } read[] = {
      {kExpectationFailed, OwnReply{417, "417 Expectation Failed"}},
      {kOverBudget,
       OwnReply{503,
                "503 Service Unavailable: too many request bodies in flight"}},
      {kHeadTimeout, OwnReply{408, "408 Request Timeout"}},
      {kIdleTimeout, std::nullopt},
      {bhttp::error::end_of_stream, std::nullopt},
      {bhttp::error::partial_message, std::nullopt},
      {boost::asio::error::connection_reset, std::nullopt},
  };
  for (const auto& c : read) {
    EXPECT_EQ(UnreadableRequestReply(c.ec, ""), c.want) << c.ec.message();
  }
}

}  // namespace
}  // namespace tolvaren::platform::http
