/*
 * Feeds raw HTTP bytes to ParseScrapeRequest and checks the request or the error that comes back.
 * A good request carries an absolute URL and an Id field; the parser keeps the whole message and
 * also splits the URL into scheme, host, port and origin-form target. The tests cover one full
 * request, variations in host, port and body, and input that must be refused.
 */
#include "client/scrape_request.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;

TEST(ParseScrapeRequest, ReadsTheRelaysPollReply) {
  // The query's "%5B%5D" must come through undecoded in both url and origin_target, and the
  // timeout is kept as the text "2.5", not as a number.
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
  EXPECT_EQ(r->url, "http://node1:9100/metrics?collect%5B%5D=cpu");
  EXPECT_EQ(r->scheme, "http");
  EXPECT_EQ(r->host_field, "node1:9100");
  EXPECT_EQ(r->host, "node1");
  EXPECT_EQ(r->port, "9100");
  EXPECT_EQ(r->origin_target, "/metrics?collect%5B%5D=cpu");
  EXPECT_EQ(r->message["Accept"], "text/plain");
}

TEST(ParseScrapeRequest, HostsPortsAndBodies) {
  struct Case {
    std::string bytes;
    std::string host, port, origin_target, body;
  };
  // IPv6 brackets are dropped from host, while the case of "Node1" is kept. That URL names neither
  // port nor path, so they become "80" and "/". In the chunked row, pieces of 3 and 2 bytes join
  // to "abcde".
  const Case cases[] = {
      {"GET http://[::1]:9100/m HTTP/1.1\r\nId: a\r\n\r\n", "::1", "9100", "/m",
       ""},
      {"GET HTTP://Node1 HTTP/1.1\r\nId: a\r\n\r\n", "Node1", "80", "/", ""},
      {"POST http://h:1/p HTTP/1.1\r\nId: a\r\nContent-Length: 5\r\n\r\nhello",
       "h", "1", "/p", "hello"},
      {"PUT http://h:1/p HTTP/1.1\r\nId: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "h", "1", "/p", "abcde"},
  };
  for (const auto& c : cases) {
    auto r = ParseScrapeRequest(c.bytes);
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host) << c.bytes;
    EXPECT_EQ(r->port, c.port) << c.bytes;
    EXPECT_EQ(r->origin_target, c.origin_target) << c.bytes;
    EXPECT_EQ(r->message.body(), c.body) << c.bytes;
  }
}

TEST(ParseScrapeRequest, RejectsWhatIsNotAScrapeRequest) {
  // A body shorter than announced is an error, not a partial result: the POST row promises 9 bytes
  // and brings 3.
  const std::string cases[] = {
      "",
      "garbage",
      "GET http://h/m HTTP/1.1\r\nId: a\r\n",               // header block
                                                            // unfinished
      "GET http://h/m HTTP/1.1\r\nHost: h\r\n\r\n",         // no Id
      "GET /metrics HTTP/1.1\r\nHost: h\r\nId: a\r\n\r\n",  // origin
                                                            // form
      "GET mailto:x@y HTTP/1.1\r\nId: a\r\n\r\n",           // no host
      "POST http://h/m HTTP/1.1\r\nId: a\r\nContent-Length: "
      "9\r\n\r\nabc",  // short body
      "GET http://h/m HTTP/1.1\r\nId: a\r\nContent-Length: x\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    auto r = ParseScrapeRequest(bytes);
    EXPECT_FALSE(r.ok()) << bytes;
    // EXPECT_FALSE lets the loop go on, so error() is read only when there is one.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace tolvaren::client
