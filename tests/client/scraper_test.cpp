#include "client/scraper.h"

#include <gtest/gtest.h>

namespace tolvaren::client {
namespace {

ScrapeRequest request(std::string_view bytes) {
  auto r = ParseScrapeRequest(bytes);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(*r) : ScrapeRequest{};
}

TEST(RefusalReason, ScrapesOnlyItsOwnHostOverHttp) {
  struct Case {
    std::string url, fqdn;
    bool refused;
  };
  const Case cases[] = {
      {"http://node1:9100/metrics", "node1", false},
      {"http://node1/metrics", "node1", false},
      {"http://[::1]:9100/metrics", "::1", false},
      {"http://node2:9100/metrics", "node1", true},
      {"http://node1.evil:9100/metrics", "node1", true},
      {"http://NODE1:9100/metrics", "node1",
       true},  // the relay routes byte for byte too
      {"http://169.254.169.254/latest", "node1", true},
      {"https://node1:9100/metrics", "node1", true},
  };
  for (const auto& c : cases) {
    auto r = request("GET " + c.url + " HTTP/1.1\r\nId: i\r\n\r\n");
    auto reason = RefusalReason(r, c.fqdn);
    EXPECT_EQ(reason.has_value(), c.refused) << c.url;
    if (reason) {
      EXPECT_NE(reason->find(c.url), std::string::npos) << *reason;
    }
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
  auto out = OutgoingRequest(r);
  EXPECT_EQ(out.method_string(), "POST");
  EXPECT_EQ(out.target(), "/probe?target=x");
  EXPECT_EQ(out["Host"], "node1:9100");
  EXPECT_EQ(out.count("Id"), 0u);
  EXPECT_EQ(out.count("Proxy-Authorization"), 0u);
  // The connection stays open for the next scrape.
  EXPECT_EQ(out.count("Connection"), 0u);
  EXPECT_EQ(out.version(), 11u);
  EXPECT_EQ(out["Accept-Encoding"], "gzip");
  EXPECT_EQ(out["X-Prometheus-Scrape-Timeout-Seconds"], "3");
  EXPECT_EQ(out["Content-Length"], "4");
  EXPECT_EQ(out.body(), "ping");

  auto get =
      OutgoingRequest(request("GET http://node1/m HTTP/1.1\r\nId: i\r\n\r\n"));
  EXPECT_EQ(get.count("Content-Length"), 0u);
  EXPECT_EQ(get.target(), "/m");
  EXPECT_EQ(get["Host"], "node1");
}

}  // namespace
}  // namespace tolvaren::client
