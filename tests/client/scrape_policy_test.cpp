/*
 * Pins down which scrape requests CheckPolicy lets through and how ParseAllowRule reads a port and
 * path pattern. The helper check() builds a request and a parsed target from a method and a URL,
 * runs the policy on both and flattens the answer to one number. The tests compare that number:
 * 405 stands for a refused method, 403 for a port or path outside the allow list. Two refusals are
 * compared as whole strings, so rewording a message breaks them.
 */
#include "client/scrape_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::client {
namespace {

namespace http = boost::beast::http;

// Whether `policy` lets the client perform `method` `url` on host h, and the
// status it refuses it with (0: allowed).
unsigned check(const ScrapePolicy& policy, const std::string& method,
               const std::string& url, std::string* text = nullptr) {
  ScrapeRequest request;
  request.message.method_string(method);
  request.url = url;
  auto target = protocol::ParseScrapeUrl(url, "h");
  EXPECT_TRUE(target.ok()) << url;
  // EXPECT_TRUE does not stop the helper, so it must return before *target is read. 999 matches no
  // expected status, so an unparsed URL cannot pass for an allowed one.
  if (!target) return 999;
  auto refusal = CheckPolicy(policy, request, *target);
  if (!refusal) return 0;
  if (text) *text = refusal->text;
  return refusal->status;
}

TEST(ScrapePolicy, WithoutRulesAnyPortAndPathButOnlyGetAndHead) {
  const ScrapePolicy policy;
  EXPECT_EQ(check(policy, "GET", "http://h:8080/admin"), 0u);
  EXPECT_EQ(check(policy, "HEAD", "http://h/"), 0u);
  std::string text;
  EXPECT_EQ(check(policy, "POST", "http://h:9100/metrics", &text), 405u);
  EXPECT_EQ(text,
            "refusing to scrape \"http://h:9100/metrics\": method \"POST\" is "
            "not allowed (--scrape.allow-method)");
  // Methods are case-sensitive: "get" is not GET.
  EXPECT_EQ(check(policy, "get", "http://h/"), 405u);
  ScrapePolicy wider;
  wider.methods.push_back("POST");
  EXPECT_EQ(check(wider, "POST", "http://h:9100/metrics"), 0u);
}

TEST(ScrapePolicy, AllowListByPortAndPathPrefix) {
  ScrapePolicy policy;
  // The rules are alternatives, and port and path must match within the same one. ":9256" has no
  // path and so admits every path on its port.
  policy.allow = {*ParseAllowRule(":9100/metrics"), *ParseAllowRule(":9256"),
                  *ParseAllowRule(":8080/api/")};
  // Escapes are decoded before the prefix is compared, and the query is left out of it. An allowed
  // prefix is not enough: "/metrics/%2e%2e/admin" begins with "/metrics/" but still gets 403 for
  // its encoded dot segment.
  const struct {
    std::string url;
    unsigned status;
  } cases[] = {
      {"http://h:9100/metrics", 0},
      {"http://h:9100/metrics/sub", 0},
      {"http://h:9100/metrics?collect[]=cpu", 0},
      {"http://h:9100/%6detrics", 0},  // decodes to /metrics
      {"http://h:9256/anything/at/all", 0},
      {"http://h:9256", 0},
      {"http://h:8080/api/v1", 0},
      // A prefix ends at a segment boundary, or where it ends in "/".
      {"http://h:9100/metricsx", 403},
      {"http://h:8080/api", 403},
      {"http://h:9100/", 403},
      {"http://h:9100", 403},
      // The port is the URL's, 80 when it names none.
      {"http://h/metrics", 403},
      {"http://h:9101/metrics", 403},
      // Paths a target could resolve elsewhere.
      {"http://h:9100/metrics/../admin", 403},
      {"http://h:9100/metrics/%2e%2e/admin", 403},
      {"http://h:9100/metrics%2F..%2Fadmin", 403},
      {"http://h:9100/metrics%2fadmin", 403},
      {"http://h:9100/metrics/%5cadmin", 403},
      {"http://h:9100/metrics/./x", 403},
      {"http://h:9100/metrics/%zz", 403},
      {"http://h:9100/metrics/%2", 403},
      {"http://h:9100/metrics\\..\\admin", 403},
      {"http://h:9100/metrics/%00", 403},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(policy, "GET", c.url), c.status) << c.url;

  std::string text;
  // The message quotes the URL with its query but the path without it.
  check(policy, "GET", "http://h:8080/admin?x=1", &text);
  EXPECT_EQ(text,
            "refusing to scrape \"http://h:8080/admin?x=1\": port 8080 and "
            "path \"/admin\" are not allowed by --scrape.allow");
  // The method is checked first, with its own status.
  EXPECT_EQ(check(policy, "DELETE", "http://h:8080/admin"), 405u);
}

TEST(ScrapePolicy, ParsesPatterns) {
  // Port and prefix count only in rows with ok set. Ports 0 and 65536 lie just outside the
  // accepted range, and a prefix is written unescaped, so "%61" is refused.
  const struct {
    std::string text;
    bool ok;
    unsigned port;
    std::string prefix;
  } cases[] = {
      {":9100/metrics", true, 9100, "/metrics"},
      {":9256", true, 9256, ""},
      {":1/", true, 1, "/"},
      {"9100", false, 0, ""},
      {":", false, 0, ""},
      {":0", false, 0, ""},
      {":65536", false, 0, ""},
      {":91x0/metrics", false, 0, ""},
      {":9100metrics", false, 0, ""},
      {":9100/a b", false, 0, ""},
      {":9100/a?b", false, 0, ""},
      {":9100/%61", false, 0, ""},
      {":9100/a/./b", false, 0, ""},
      {":9100/..", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto rule = ParseAllowRule(c.text);
    ASSERT_EQ(rule.ok(), c.ok) << c.text;
    if (!rule) continue;
    EXPECT_EQ(rule->port, c.port) << c.text;
    EXPECT_EQ(rule->path_prefix, c.prefix) << c.text;
  }
}

}  // namespace
}  // namespace tolvaren::client
