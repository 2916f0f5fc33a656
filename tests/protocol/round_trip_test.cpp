// Each side's writer against the other side's reader: the relay's scrape
// request as the client parses it, the client's push as the relay reads it.
#include <gtest/gtest.h>

#include <string>

#include "protocol/client_fqdn.h"
#include "protocol/fields.h"
#include "protocol/poll_reply_reader.h"
#include "protocol/poll_reply_writer.h"
#include "protocol/push_reader.h"
#include "protocol/push_writer.h"
#include "protocol/scrape_url.h"

namespace tolvaren::protocol {
namespace {

TEST(RoundTripTest, ScrapeRequestFromRelayToClient) {
  http::Request scrape;
  scrape.method = "GET";
  scrape.url.scheme = "http";
  scrape.url.host = "[fd00::1]:9100";
  scrape.url.path = "/metrics";
  scrape.url.escaped_path = "/metrics";
  scrape.url.raw_query = "target=a%20b";
  scrape.host = scrape.url.host;
  scrape.headers.Add("Accept", "text/plain;version=0.0.4");
  scrape.headers.Add("Authorization", "Bearer for-the-target");
  scrape.headers.Add(kScrapeTimeoutField, "9.5");
  scrape.headers.Add(kScrapeIdField, "5f0ca7f4-7e5e-4b0b-8a3c-4d0f6a1b2c3d");
  std::string poll_reply;
  WriteProxyRequest(scrape, poll_reply);

  auto got = ParseScrapeRequest(poll_reply);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->id, "5f0ca7f4-7e5e-4b0b-8a3c-4d0f6a1b2c3d");
  EXPECT_EQ(got->timeout_header, "9.5");
  EXPECT_EQ(got->url, "http://[fd00::1]:9100/metrics?target=a%20b");
  // The client takes the URL as the relay routed it.
  auto target = ParseScrapeUrl(got->url, ClientFQDN(scrape.url.host));
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->host_field, "[fd00::1]:9100");
  EXPECT_EQ(target->port, 9100);
  EXPECT_EQ(target->origin_target, "/metrics?target=a%20b");
  EXPECT_EQ(got->message["Authorization"], "Bearer for-the-target");
  EXPECT_EQ(got->message["Accept"], "text/plain;version=0.0.4");
}

TEST(RoundTripTest, PushFromClientToRelay) {
  ScrapeResponse scraped;
  scraped.result(200);
  scraped.set("Content-Type", "text/plain; version=0.0.4");
  scraped.set("Connection", "keep-alive");  // the target's hop, not ours
  scraped.set("Transfer-Encoding", "chunked");
  scraped.insert("X-Many", "1");
  scraped.insert("X-Many", "2");
  scraped.body() = "# TYPE up gauge\nup 1\n";
  const std::string push =
      FormatPushHead(scraped, "0b9d6c1e-2f3a-4b5c-9d8e-7f6a5b4c3d2e", "10") +
      scraped.body();

  auto got = ReadResponse(push);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status_code, 200);
  EXPECT_EQ(got->Body(), "# TYPE up gauge\nup 1\n");
  EXPECT_EQ(got->headers.Get(kScrapeIdField),
            "0b9d6c1e-2f3a-4b5c-9d8e-7f6a5b4c3d2e");
  EXPECT_EQ(got->headers.Get(kScrapeTimeoutField), "10");
  EXPECT_EQ(got->headers.Get("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(got->headers.GetAll("X-Many").size(), 2u);
  EXPECT_FALSE(got->headers.Has("Connection"));
  EXPECT_FALSE(got->headers.Has("Transfer-Encoding"));
  EXPECT_FALSE(got->chunked);
}

}  // namespace
}  // namespace tolvaren::protocol
