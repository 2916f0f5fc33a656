/*
 * Checks path cleaning, path escaping and request routing without a network. The two free
 * functions are compared with tables of inputs and results, while the fixture registers four
 * handlers on a Router and runs one hand-built request at a time through it. A target goes through
 * ParseRequestTarget into a Request, then ServeHTTP fills a ResponseWriter whose status, headers
 * and body are read once the coroutine has ended.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace tolvaren::platform::http {
namespace {

namespace asio = boost::asio;

// Dots count only as whole segments, so /..a/.b/ stays as it is, and .. at the root has no effect.
// A trailing slash survives, but a final . or .. adds none: /a/b/.. becomes /a, while /a/./
// becomes /a/.
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"push", "/push"},
      {"/push", "/push"},
      {"//push", "/push"},
      {"/a//b///c", "/a/b/c"},
      {"/./push", "/push"},
      {"/push/.", "/push"},
      {"/x/../push", "/push"},
      {"/../push", "/push"},
      {"/a/b/../../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/metrics/", "/metrics/"},
      {"/a//b/", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/..a/.b/", "/..a/.b/"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(CleanPath(path), want) << path;
}

TEST(EscapePathTest, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/a b/c?d%e"), "/a%20b/c%3Fd%25e");
  EXPECT_EQ(EscapePath("/$&+,:;=@-_.~/AZaz09"), "/$&+,:;=@-_.~/AZaz09");
  // Escaping works on bytes: the two bytes of one UTF-8 character give two escapes.
  EXPECT_EQ(EscapePath("/\xC3\xA9"), "/%C3%A9");
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* path : {"/push", "/poll", "/clients", "/metrics"}) {
      // The path is captured as a pointer to a string literal, which outlives the loop. The
      // coroutine reads it through the lambda, so the lambda must stay alive in the router while a
      // request runs.
      router_.Handle(
          path, [path](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            w.Write(std::string("handled ") + path);
            co_return;
          });
    }
  }

  // Serves one request whose target parses as `target`.
  ResponseWriter Serve(const std::string& method, const std::string& target,
                       int minor = 1) {
    Request r;
    r.method = method;
    r.raw_target = target;
    r.version_minor = minor;
    if (target == "*") {
      r.url.path = "*";
    } else {
      auto url = ParseRequestTarget(target, false);
      EXPECT_TRUE(url) << target;
      if (url) r.url = *url;
    }
    ResponseWriter w;
    asio::io_context io;
    // An exception from the router is thrown again out of run(), so it fails the test instead of
    // vanishing.
    asio::co_spawn(io, router_.ServeHTTP(w, r), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, ExactPathsReachTheirHandlerWhateverTheMethod) {
  for (const char* method : {"GET", "POST", "PUT", "HEAD"}) {
    EXPECT_EQ(Serve(method, "/push").body(), "handled /push") << method;
  }
  EXPECT_EQ(Serve("POST", "/clients").body(), "handled /clients");
  auto w = Serve("GET", "/push?x=1");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "handled /push");
  // Matching uses the decoded path.
  EXPECT_EQ(Serve("GET", "/p%6Fll").body(), "handled /poll");
}

TEST_F(RouterTest, UnknownPathsGetTheNotFoundErrorReply) {
  // /metrics/ is already clean, because its slash is kept, so it is unknown rather than redirected
  // to /metrics.
  for (const char* target :
       {"/metrics/", "/Metrics", "/pollx", "/poll/x", "/", "/a/b/"}) {
    auto w = Serve("GET", target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << target;
    EXPECT_EQ(w.sent_headers().Get("Content-Type"),
              "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, NonCanonicalPathsAreRedirected) {
  // The path is decoded, cleaned and escaped again: /a%2F%2Fb becomes /a//b and then /a/b. No
  // handler need exist for the result, as /a/b/ shows.
  const std::pair<const char*, const char*> cases[] = {
      {"//push", "/push"},        {"//push?a=b&c", "/push?a=b&c"},
      {"/x/../push", "/push"},    {"/./poll", "/poll"},
      {"/metrics/.", "/metrics"}, {"/a//b/", "/a/b/"},
      {"/a%20b//c", "/a%20b/c"},  {"/a%2F%2Fb", "/a/b"},
      {"http://h", "/"},  // an empty path
  };
  for (const auto& [target, location] : cases) {
    auto w = Serve("GET", target);
    EXPECT_EQ(w.status(), 301) << target;
    EXPECT_EQ(w.sent_headers().Get("Location"), location) << target;
    EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(Serve("GET", "//push").body(),
            "<a href=\"/push\">Moved Permanently</a>.\n");
  EXPECT_EQ(Serve("GET", "//push?a=b&c").body(),
            "<a href=\"/push?a=b&amp;c\">Moved Permanently</a>.\n");
  auto post = Serve("POST", "//push");
  EXPECT_EQ(post.status(), 301);
  EXPECT_EQ(post.sent_headers().Get("Location"), "/push");
  EXPECT_EQ(post.body(), "");
  EXPECT_FALSE(post.sent_headers().Has("Content-Type"));
}

TEST_F(RouterTest, AsteriskTargetIsABadRequest) {
  auto w = Serve("GET", "*");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.sent_headers().Get("Connection"), "close");
  // HTTP/1.0 closes by default, so the close need not be announced.
  auto w10 = Serve("GET", "*", 0);
  EXPECT_EQ(w10.status(), 400);
  EXPECT_FALSE(w10.sent_headers().Has("Connection"));
}

}  // namespace
}  // namespace tolvaren::platform::http
