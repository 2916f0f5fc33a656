/*
 * Passes whole HTTP request texts to ParseScrapeRequest and checks the ways it can answer: a
 * request with its ID, URL, timeout and body, a request that parses but names a reason in `unfit`,
 * or an error value with a message. The scrape ID is read from the result on success and through
 * the optional out-parameter on failure.
 */
#include "protocol/poll_reply_reader.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvaren::protocol {
namespace {

using namespace std::chrono_literals;

TEST(ParseScrapeRequest, ReadsTheRelaysPollReply) {
  auto r = ParseScrapeRequest(
      "GET http://node1:9100/metrics?collect%5B%5D=cpu HTTP/1.1\r\n"
      "Host: node1:9100\r\n"
      "User-Agent: Prometheus/2.42.0\r\n"
      "Accept: text/plain\r\n"
      "Id: 0f0e0d0c-0b0a-4908-8706-050403020100\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 2.5\r\n"
      "\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->message.method_string(), "GET");
  EXPECT_EQ(r->id, "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(r->timeout_header, "2.5");
  // The URL is compared in its raw form: the escapes %5B%5D must not be decoded to brackets. The
  // timeout likewise stays the text "2.5" and is not turned into a number.
  EXPECT_EQ(r->url, "http://node1:9100/metrics?collect%5B%5D=cpu");
  EXPECT_EQ(r->message["Accept"], "text/plain");
  EXPECT_TRUE(r->unfit.empty());
}

// A body may be framed by its length or in chunks. In the chunked case the pieces of 3 and 2 bytes
// must join to "abcde", with the size lines and the closing zero chunk removed.
TEST(ParseScrapeRequest, Bodies) {
  struct Case {
    std::string bytes, body;
  };
  const Case cases[] = {
      {"POST http://h:1/p HTTP/1.1\r\nId: a\r\nContent-Length: 5\r\n\r\nhello",
       "hello"},
      {"PUT http://h:1/p HTTP/1.1\r\nId: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde"},
  };
  for (const auto& c : cases) {
    auto r = ParseScrapeRequest(c.bytes);
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message;
    EXPECT_EQ(r->message.body(), c.body) << c.bytes;
  }
}

// Requests through the relay may carry what no library default expects:
// each is an error value or a request marked unfit, never an exception, and
// the scrape ID is kept wherever it was read.
TEST(ParseScrapeRequest, HostileRequestsAreValues) {
  // 70000 bytes exceed the 65533-byte field bound yet stay far below the 1048576-byte head bound,
  // so the first two cases meet the field bound alone. `head` puts the Id first, so it has been
  // read before the oversized or malformed part arrives.
  const std::string big(70000, 'a');
  const std::string head = "GET http://h/m HTTP/1.1\r\nId: the-id\r\n";
  struct Case {
    std::string name, bytes;
    bool ok;
    std::string text;  // in the error, or in `unfit`
    std::string id_seen = "the-id";
  };
  const Case cases[] = {
      {"huge field value", head + "X-Big: " + big + "\r\n\r\n", true,
       "field X-Big is longer than 65533 bytes"},
      {"huge field name", head + big + ": 1\r\n\r\n", true,
       "is longer than 65533 bytes"},
      {"huge head",
       head + "X-A: " + std::string(60000, 'a') + "\r\n" +
           std::string(20, 'x') + ": " + std::string(1 << 20, 'b') + "\r\n\r\n",
       false, "head larger than 1048576 bytes"},
      {"body over the bound", head + "Content-Length: 99999999\r\n\r\n" + "abc",
       false, "malformed scrape request"},
      {"bad chunk framing",
       head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
       "malformed scrape request"},
  };
  for (const auto& c : cases) {
    std::string id;
    auto r = ParseScrapeRequest(c.bytes, &id);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->id, "the-id") << c.name;
      EXPECT_NE(r->unfit.find(c.text), std::string::npos) << r->unfit;
    } else {
      // A failed result holds no request to take the ID from, so it must have come out through the
      // pointer.
      EXPECT_EQ(id, c.id_seen) << c.name;
      EXPECT_NE(r.error().message.find(c.text), std::string::npos)
          << c.name << ": " << r.error().message;
    }
  }
}

TEST(ParseScrapeRequest, RejectsWhatIsNotAScrapeRequest) {
  // Just a non-empty message is required here, so the wording may change freely. The short body
  // declares 9 bytes and brings 3.
  const std::string cases[] = {
      "",
      "garbage",
      "GET http://h/m HTTP/1.1\r\nId: a\r\n",        // header block
                                                     // unfinished
      "GET http://h/m HTTP/1.1\r\nHost: h\r\n\r\n",  // no Id
      "POST http://h/m HTTP/1.1\r\nId: a\r\nContent-Length: "
      "9\r\n\r\nabc",  // short body
      "GET http://h/m HTTP/1.1\r\nId: a\r\nContent-Length: x\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    auto r = ParseScrapeRequest(bytes);
    EXPECT_FALSE(r.ok()) << bytes;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace tolvaren::protocol
