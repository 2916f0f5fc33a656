#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvaren::platform::http {
namespace {

struct TargetCase {
  std::string target;
  bool connect;
  std::string scheme, host, path, escaped_path, raw_query;
  std::optional<std::string> username, password;
  std::string redacted, request_uri;
};

class ParseRequestTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseRequestTargetTest, FillsTheParts) {
  const TargetCase& c = GetParam();
  auto url = ParseRequestTarget(c.target, c.connect);
  ASSERT_TRUE(url.has_value()) << c.target;
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->escaped_path, c.escaped_path);
  EXPECT_EQ(url->raw_query, c.raw_query);
  EXPECT_EQ(url->username, c.username);
  EXPECT_EQ(url->password, c.password);
  EXPECT_EQ(url->Redacted(), c.redacted);
  EXPECT_EQ(url->RequestUri(), c.request_uri);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ParseRequestTargetTest,
    ::testing::Values(
        // Origin form: path and query only, whatever it looks like.
        TargetCase{"/poll",
                   false,
                   "",
                   "",
                   "/poll",
                   "/poll",
                   "",
                   {},
                   {},
                   "/poll",
                   "/poll"},
        TargetCase{"/a%20b%2Fc?x=1&y=%41",
                   false,
                   "",
                   "",
                   "/a b/c",
                   "/a%20b%2Fc",
                   "x=1&y=%41",
                   {},
                   {},
                   "/a%20b%2Fc?x=1&y=%41",
                   "/a%20b%2Fc?x=1&y=%41"},
        TargetCase{"//push?q",
                   false,
                   "",
                   "",
                   "//push",
                   "//push",
                   "q",
                   {},
                   {},
                   "//push?q",
                   "//push?q"},
        TargetCase{"/a|b{c}?m[]=1",
                   false,
                   "",
                   "",
                   "/a|b{c}",
                   "/a|b{c}",
                   "m[]=1",
                   {},
                   {},
                   "/a|b{c}?m[]=1",
                   "/a|b{c}?m[]=1"},
        // Absolute form: scheme (lower-cased), host with port as written.
        TargetCase{"http://node1.example.com:9100/metrics?module=x",
                   false,
                   "http",
                   "node1.example.com:9100",
                   "/metrics",
                   "/metrics",
                   "module=x",
                   {},
                   {},
                   "http://node1.example.com:9100/metrics?module=x",
                   "/metrics?module=x"},
        TargetCase{"HTTP://Node1/x",
                   false,
                   "http",
                   "Node1",
                   "/x",
                   "/x",
                   "",
                   {},
                   {},
                   "http://Node1/x",
                   "/x"},
        TargetCase{"http://[::1]:8080/m",
                   false,
                   "http",
                   "[::1]:8080",
                   "/m",
                   "/m",
                   "",
                   {},
                   {},
                   "http://[::1]:8080/m",
                   "/m"},
        TargetCase{"http://host",
                   false,
                   "http",
                   "host",
                   "",
                   "",
                   "",
                   {},
                   {},
                   "http://host",
                   "/"},
        TargetCase{"http://host/p?",
                   false,
                   "http",
                   "host",
                   "/p",
                   "/p",
                   "",
                   {},
                   {},
                   "http://host/p?",
                   "/p?"},
        TargetCase{"http://host/a%2fb",
                   false,
                   "http",
                   "host",
                   "/a/b",
                   "/a%2fb",
                   "",
                   {},
                   {},
                   "http://host/a%2fb",
                   "/a%2fb"},
        // User information: the password never shows in the text form.
        TargetCase{"http://user:secret@host:80/m", false, "http", "host:80",
                   "/m", "/m", "", "user", "secret",
                   "http://user:xxxxx@host:80/m", "/m"},
        TargetCase{"http://user@host/m",
                   false,
                   "http",
                   "host",
                   "/m",
                   "/m",
                   "",
                   "user",
                   {},
                   "http://user@host/m",
                   "/m"},
        TargetCase{"http://us%40er:@host/m", false, "http", "host", "/m", "/m",
                   "", "us@er", "", "http://us%40er:xxxxx@host/m", "/m"},
        // CONNECT authority: host alone.
        TargetCase{"example.com:443",
                   true,
                   "",
                   "example.com:443",
                   "",
                   "",
                   "",
                   {},
                   {},
                   "//example.com:443",
                   "/"},
        TargetCase{"[2001:db8::1]:443",
                   true,
                   "",
                   "[2001:db8::1]:443",
                   "",
                   "",
                   "",
                   {},
                   {},
                   "//[2001:db8::1]:443",
                   "/"},
        // CONNECT with a path is an ordinary origin-form request.
        TargetCase{"/x", true, "", "", "/x", "/x", "", {}, {}, "/x", "/x"}));

TEST(ParseRequestTargetTest, RejectsWhatIsNoRequestTarget) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"poll", false},
      {":x", false},
      {"/a%zz", false},
      {"/a%", false},
      {"http://host/%g0", false},
      {"http://ho st/", false},
      {"http://h:port/", false},
      {"/a\x01", false},
      {"", true},
      {"user@host:443", true},
      {"host:443/x", true},
      // A name that starts as an IPv4 address and goes on: rejected by the
      // general parser, and so by the plain-authority path as well.
      {"http://1.2.3.4.5:80/", false},
      {"http://1.2.3.4a/", false},
      {"1.2.3.4.5:443", true},
  };
  for (const auto& [target, connect] : cases) {
    EXPECT_FALSE(ParseRequestTarget(target, connect).has_value())
        << target << (connect ? " (CONNECT)" : "");
  }
}

// Plain names and addresses take a shorter path than other authorities; both
// must agree on the host.
TEST(ParseRequestTargetTest, TakesPlainAndOtherAuthoritiesAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.3.7:9100", "10.0.3.7:9100"},
      {"255.255.255.255", "255.255.255.255"},
      {"node_1~a-b.example:", "node_1~a-b.example:"},
      {"1.2.3", "1.2.3"},
      {"01.2.3.4:80", "01.2.3.4:80"},
      {"9.9.9.256", "9.9.9.256"},
      {"a1.2.3.4.5", "a1.2.3.4.5"},
      {"host%2Dx:1", "host%2Dx:1"},
      {"[::1]:80", "[::1]:80"},
  };
  for (const auto& [authority, host] : cases) {
    for (bool connect : {false, true}) {
      const std::string target =
          connect ? std::string(authority)
                  : "http://" + std::string(authority) + "/metrics";
      auto url = ParseRequestTarget(target, connect);
      ASSERT_TRUE(url.has_value()) << target;
      EXPECT_EQ(url->host, host) << target;
    }
  }
}

}  // namespace
}  // namespace tolvaren::platform::http
