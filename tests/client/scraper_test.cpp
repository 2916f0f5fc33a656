/*
 * Checks what the client does with a parsed request before sending it on. CheckScrape holds it
 * against the client's own host name and gives either a ScrapeTarget or a Refusal with a status
 * and a text. OutgoingRequest then needs both the request and that target to build the message for
 * the scraped server.
 */
#include "client/scraper.h"

#include <gtest/gtest.h>

namespace tolvaren::client {
namespace {

ScrapeRequest request(std::string_view bytes) {
  auto r = protocol::ParseScrapeRequest(bytes);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // On a parse failure the test is already marked failed; the empty request lets it run on without
  // reading a missing value.
  return r.ok() ? std::move(*r) : ScrapeRequest{};
}

// The URL rule itself has its table in the protocol's tests; this is what
// the client answers with.
TEST(CheckScrape, RefusesOtherHostsAndUnfitRequestsSayingWhy) {
  struct Case {
    std::string bytes;
    unsigned status;  // 0: performed
    std::string text;
  };
  // "NODE1" passes for "node1" because host names compare without regard to case. The last row's
  // 70000-byte value exceeds the 65533-byte limit on a field, which gives 431 instead of 403.
  const Case cases[] = {
      {"GET http://NODE1:9100/m HTTP/1.1\r\nId: i\r\n\r\n", 0, ""},
      {"GET http://node2:9100/m HTTP/1.1\r\nId: i\r\n\r\n", 403,
       "refusing to scrape \"http://node2:9100/m\": host \"node2\" is not "
       "this client's FQDN \"node1\""},
      {"GET http://node1:92656/m HTTP/1.1\r\nId: i\r\n\r\n", 403,
       "is not a number from 1 to 65535"},
      {"GET http://node1/m HTTP/1.1\r\nId: i\r\nX-Big: " +
           std::string(70000, 'a') + "\r\n\r\n",
       431, "field X-Big is longer than 65533 bytes"},
  };
  for (const auto& c : cases) {
    auto checked = CheckScrape(request(c.bytes), "node1");
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<protocol::ScrapeTarget>(checked));
      continue;
    }
    auto* refusal = std::get_if<Refusal>(&checked);
    ASSERT_TRUE(refusal) << c.text;
    EXPECT_EQ(refusal->status, c.status);
    // A substring search, so a row may quote just the telling part of the message.
    EXPECT_NE(refusal->text.find(c.text), std::string::npos) << refusal->text;
  }
}

TEST(OutgoingRequest, OriginFormWithoutRelayAndHopByHopFields) {
  auto r = request(
      "POST http://node1:9100/probe?target=x HTTP/1.1\r\n"
      "Host: node1:9100\r\n"
      "Id: scrape-1\r\n"
      "Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic c2VjcmV0\r\n"
      "Accept-Encoding: gzip\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 3\r\n"
      "Content-Length: 4\r\n"
      "\r\n"
      "ping");
  // std::get throws if CheckScrape refused the request, so the test cannot go on without a target.
  auto out = OutgoingRequest(
      r, std::get<protocol::ScrapeTarget>(CheckScrape(r, "node1")));
  EXPECT_EQ(out.method_string(), "POST");
  EXPECT_EQ(out.target(), "/probe?target=x");
  EXPECT_EQ(out["Host"], "node1:9100");
  EXPECT_EQ(out.count("Id"), 0u);
  EXPECT_EQ(out.count("Proxy-Authorization"), 0u);
  // The connection stays open for the next scrape.
  EXPECT_EQ(out.count("Connection"), 0u);
  // 11 means HTTP/1.1, where connections persist by default; hence no Connection field is needed.
  EXPECT_EQ(out.version(), 11u);
  EXPECT_EQ(out["Accept-Encoding"], "gzip");
  EXPECT_EQ(out["X-Prometheus-Scrape-Timeout-Seconds"], "3");
  EXPECT_EQ(out["Content-Length"], "4");
  EXPECT_EQ(out.body(), "ping");

  // This request has no Host field, so the expected "node1" has to come from the URL, with no port
  // added. Without a body, no Content-Length is sent either.
  auto plain = request("GET http://node1/m HTTP/1.1\r\nId: i\r\n\r\n");
  auto get = OutgoingRequest(
      plain, std::get<protocol::ScrapeTarget>(CheckScrape(plain, "node1")));
  EXPECT_EQ(get.count("Content-Length"), 0u);
  EXPECT_EQ(get.target(), "/m");
  EXPECT_EQ(get["Host"], "node1");
}

}  // namespace
}  // namespace tolvaren::client
