#include "protocol/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protocol/client_fqdn.h"

namespace tolvaren::protocol {
namespace {

// The relay routes a scrape by this name and the client checks it against
// its own: both sides must read a host alike.
TEST(ClientFQDNTest, FromTheHostFieldOfTheScrapeURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"node1:80", "node1"},
      {"node1", "node1"},
      {"node1:", "node1"},
      {"node1:http", "node1:http"},
      {"[::1]:80", "::1"},
      {"[::1]", "::1"},
      {"", ""},
      {"Node1.Example.:9100", "Node1.Example."},
      {"a:b:123", "a:b"},
      {"[", "["},
      {"[]:1", ""},
  };
  for (const auto& [host, fqdn] : cases) {
    EXPECT_EQ(ClientFQDN(host), fqdn) << host;
  }
}

TEST(FieldsTest, HopByHopFieldsInAnyCase) {
  for (const char* name : {"Connection", "keep-alive", "PROXY-CONNECTION",
                           "Proxy-Authenticate", "proxy-authorization", "Te",
                           "Trailer", "Transfer-Encoding", "upgrade"}) {
    EXPECT_TRUE(IsHopByHop(name)) << name;
  }
  for (const char* name :
       {"Authorization", "Content-Length", "Id",
        "X-Prometheus-Scrape-Timeout-Seconds", "Host", "Connectio", ""}) {
    EXPECT_FALSE(IsHopByHop(name)) << name;
  }
}

}  // namespace
}  // namespace tolvaren::protocol
