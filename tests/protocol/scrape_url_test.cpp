#include "protocol/scrape_url.h"

#include <gtest/gtest.h>

namespace tolvaren::protocol {
namespace {

// Every trick that once made a URL reach another host or port than the
// client's own, and the plain forms that must keep working.
TEST(ParseScrapeUrl, TakesOnlyTheClientsOwnHostAndAPortInRange) {
  struct Case {
    std::string url, fqdn;
    bool ok;
    std::string host = "", port = "", target = "";
  };
  const Case cases[] = {
      {"http://node1:9100/metrics", "node1", true, "node1", "9100", "/metrics"},
      {"http://node1/metrics?x=1", "node1", true, "node1", "80",
       "/metrics?x=1"},
      {"HTTP://Node1.Example.ORG:9100", "node1.example.org", true,
       "Node1.Example.ORG", "9100", "/"},
      {"http://node1:?a", "node1", true, "node1", "80", "/?a"},
      {"http://[::1]:9100/m", "::1", true, "::1", "9100", "/m"},
      {"http://127.0.0.1:65535/", "127.0.0.1", true, "127.0.0.1", "65535", "/"},
      // The address followed by more name, or by a stray byte.
      {"http://127.0.0.1.example.org:9100/metrics", "127.0.0.1", false},
      {"http://127.0.0.1x:9100/", "127.0.0.1", false},
      // Ports that would wrap, or none at all.
      {"http://node1:92656/", "node1", false},
      {"http://node1:65536/", "node1", false},
      {"http://node1:0/", "node1", false},
      {"http://node1:0009100/", "node1", false},
      {"http://node1:-1/", "node1", false},
      {"http://node1:91a/", "node1", false},
      // Anything else in the authority.
      {"http://evil@node1:9100/", "node1", false},
      {"http://node1@evil:9100/", "node1", false},
      {"http://node1:9100@evil/", "node1", false},
      {"http://node1:9100:9200/", "node1", false},
      {"http://node1\\@evil/", "node1", false},
      {"http://node1./", "node1", false},
      {"http://%6eode1/", "node1", false},
      {"http://[::1]x:9100/", "::1", false},
      {"http://[::1/", "::1", false},
      {"http://:9100/", "", false},
      // A fragment, another scheme, or no authority.
      {"http://node1/metrics#x", "node1", false},
      {"http://node1#@evil/", "node1", false},
      {"https://node1/", "node1", false},
      {"http:/node1/", "node1", false},
      {"/metrics", "node1", false},
      {"http://node1/a b", "node1", false},
      {"http://169.254.169.254/latest", "node1", false},
  };
  for (const auto& c : cases) {
    auto r = ParseScrapeUrl(c.url, c.fqdn);
    ASSERT_EQ(r.ok(), c.ok)
        << c.url << ": " << (r.ok() ? "taken" : r.error().message);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(std::to_string(r->port), c.port) << c.url;
    EXPECT_EQ(r->origin_target, c.target) << c.url;
  }
}

TEST(ParseScrapeAuthority, SaysWhyAPortIsRefused) {
  auto r = ParseScrapeAuthority("node1:92656");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "port \"92656\" of \"node1:92656\" is not a number from 1 to "
            "65535");
  EXPECT_TRUE(ParseScrapeAuthority("node1:").ok());
}

}  // namespace
}  // namespace tolvaren::protocol
