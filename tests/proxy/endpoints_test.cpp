// The relay's endpoints end to end, in process, over loopback sockets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <future>
#include <random>

#include "proxy/target_groups.h"
#include "tests/proxy/coordinator_peer.h"
#include "tests/proxy/relay_harness.h"
#include "tests/testing/gunzip.h"
#include "tests/testing/run_until.h"

namespace tolvaren::testing {
namespace {

constexpr std::string_view kScrape =
    "GET http://node1:9100/metrics?format=x HTTP/1.1\r\n"
    "Host: node1:9100\r\n"
    "User-Agent: Prometheus/2.42.0\r\n"
    "Accept: text/plain;version=0.0.4\r\n"
    "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n"
    "\r\n";

/// A client that polls as `fqdn` and returns the poll reply.
std::future<Reply> PollAsync(unsigned short port, std::string fqdn) {
  return std::async(std::launch::async, [port, fqdn] {
    Conn conn(port);
    return conn.RoundTrip(Post("/poll", fqdn));
  });
}

std::future<Reply> ScrapeAsync(unsigned short port, std::string raw) {
  return std::async(std::launch::async, [port, raw] {
    Conn conn(port);
    return conn.RoundTrip(raw);
  });
}

Reply Push(unsigned short port, std::string_view message) {
  Conn conn(port);
  return conn.RoundTrip(Post("/push", message));
}

TEST(Endpoints, ScrapeTravelsThroughPollAndPush) {
  Relay relay;
  auto poll = PollAsync(relay.port(), "  node1\n");
  ASSERT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
  }));
  auto scrape = ScrapeAsync(relay.port(), std::string(kScrape));

  Reply polled = poll.get();
  ASSERT_EQ(polled.result_int(), 200);
  const std::string_view request = polled.body();
  EXPECT_EQ(request.substr(0, request.find("\r\n")),
            "GET http://node1:9100/metrics?format=x HTTP/1.1");
  EXPECT_EQ(HeaderOf(request, "X-Prometheus-Scrape-Timeout-Seconds"), "5");
  std::string id = HeaderOf(request, "Id");
  ASSERT_EQ(id.size(), 36u);

  Reply pushed = Push(relay.port(),
                      "HTTP/1.1 200 OK\r\n"
                      "Id: " +
                          id +
                          "\r\n"
                          "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n"
                          "Content-Type: text/plain; version=0.0.4\r\n"
                          "Set-Cookie: a=1\r\n"
                          "Set-Cookie: b=2\r\n"
                          "Content-Length: 10\r\n"
                          "\r\n"
                          "up 1\nx 2\n\n");
  EXPECT_EQ(pushed.result_int(), 200);
  EXPECT_EQ(pushed.body(), "");

  Reply scraped = scrape.get();
  EXPECT_EQ(scraped.result_int(), 200);
  EXPECT_EQ(scraped.body(), "up 1\nx 2\n\n");
  EXPECT_EQ(scraped[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4");
  std::vector<std::string> cookies;
  for (auto& f : scraped) {
    if (f.name_string() == "Set-Cookie") cookies.emplace_back(f.value());
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(scraped.count("Id"), 0u);
  EXPECT_EQ(scraped.count("X-Prometheus-Scrape-Timeout-Seconds"), 0u);
  EXPECT_TRUE(relay.log.WaitFor("msg=\"Responded to /poll\""));
  EXPECT_TRUE(relay.log.WaitFor("msg=\"Got /push\" scrape_id=" + id));
}

// Pushes `message` (with `{id}` replaced) for a scrape and returns what the
// scraper got.
Reply RelayOne(Relay& relay, std::string message) {
  auto poll = PollAsync(relay.port(), "node1");
  EXPECT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
  }));
  auto scrape = ScrapeAsync(relay.port(), std::string(kScrape));
  std::string id = HeaderOf(poll.get().body(), "Id");
  message.replace(message.find("{id}"), 4, id);
  Push(relay.port(), message);
  return scrape.get();
}

TEST(Endpoints, PushedStatusAndHeadersReachTheScraper) {
  {
    Relay relay;
    Reply r = RelayOne(relay,
                       "HTTP/1.1 503 Service Unavailable\r\nId: {id}\r\n"
                       "Content-Length: 5\r\n\r\ndown\n");
    EXPECT_EQ(r.result_int(), 503);
    EXPECT_EQ(r.body(), "down\n");
    EXPECT_EQ(r[boost::beast::http::field::content_type],
              "text/plain; charset=utf-8");  // sniffed
  }
  {
    Relay relay;
    Reply r = RelayOne(relay,
                       "HTTP/1.0 200 OK\r\nid: {id}\r\nPragma: no-cache\r\n"
                       "\r\nbody to the end");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "body to the end");
    EXPECT_EQ(r[boost::beast::http::field::cache_control], "no-cache");
    EXPECT_EQ(r[boost::beast::http::field::pragma], "no-cache");
  }
  {
    Relay relay;
    Reply r = RelayOne(relay, "HTTP/1.1 099 Odd\r\nId: {id}\r\n\r\n");
    EXPECT_EQ(r.result_int(), 502);
    EXPECT_NE(r.body().find("client pushed invalid status code 99"),
              std::string::npos);
  }
}

TEST(Endpoints, ScrapeOfSilentClientTimesOutWithItsHeaderTimeout) {
  Relay relay;
  Conn conn(relay.port());
  auto started = std::chrono::steady_clock::now();
  Reply r = conn.RoundTrip(
      "GET http://user:secret@silent:9100/metrics HTTP/1.1\r\n"
      "Host: silent:9100\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(),
            "Error scraping \"http://user:xxxxx@silent:9100/metrics\": "
            "Timeout reached for \"http://user:xxxxx@silent:9100/metrics\": "
            "context deadline exceeded\n");
  EXPECT_EQ(r[boost::beast::http::field::content_type],
            "text/plain; charset=utf-8");
  EXPECT_TRUE(relay.log.WaitFor("msg=\"Error scraping:\""));
  EXPECT_EQ(relay.log.All().find("secret"), std::string::npos);
}

TEST(Endpoints, ClosedScrapeConnectionCancelsTheScrape) {
  Relay relay;
  {
    Conn conn(relay.port());
    conn.Send(
        "GET http://gone:9100/metrics HTTP/1.1\r\nHost: gone:9100\r\n\r\n");
    // The scrape waits for a poll.
    ASSERT_TRUE(testing::Eventually(
        [&] { return CoordinatorPeer::Responses(relay.coordinator()) == 1; }));
    conn.Close();
  }
  EXPECT_TRUE(relay.log.WaitFor("context canceled", 5s));
}

TEST(Endpoints, SecondPollDisplacesTheFirst) {
  Relay relay;
  auto first = PollAsync(relay.port(), "node1");
  ASSERT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
  }));
  auto second = PollAsync(relay.port(), "node1");
  Reply r = first.get();
  EXPECT_EQ(r.result_int(), 408);
  EXPECT_EQ(r.body(), "Error WaitForScrapeInstruction: request is expired\n");
  // The displaced poll logs at info, not error.
  EXPECT_TRUE(relay.log.WaitFor(
      "msg=\"Error WaitForScrapeInstruction:\" err=\"request is expired\""));
  {
    const std::string all = relay.log.All();
    const auto at = all.find("msg=\"Error WaitForScrapeInstruction:\"");
    const auto line = all.rfind('\n', at);
    EXPECT_EQ(all.compare(line == std::string::npos ? 0 : line + 1, 11,
                          "level=info "),
              0);
  }
  ASSERT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
  }));

  // The second poll still waits and takes the next scrape.
  auto scrape = ScrapeAsync(relay.port(), std::string(kScrape));
  Reply taken = second.get();
  EXPECT_EQ(taken.result_int(), 200);
  std::string id = HeaderOf(taken.body(), "Id");
  Push(relay.port(),
       "HTTP/1.1 200 OK\r\nId: " + id + "\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(scrape.get().body(), "ok");
}

TEST(Endpoints, PollWhoseConnectionClosedLeavesTheScrapeForTheNextPoll) {
  Relay relay;
  {
    Conn conn(relay.port());
    conn.Send(Post("/poll", "node1"));
    ASSERT_TRUE(testing::Eventually([&] {
      return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
    }));
    conn.Close();
  }
  ASSERT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 0;
  }));
  auto scrape = ScrapeAsync(relay.port(), std::string(kScrape));
  // The scrape waits for a poll.
  ASSERT_TRUE(testing::Eventually(
      [&] { return CoordinatorPeer::Responses(relay.coordinator()) == 1; }));
  Reply polled = PollAsync(relay.port(), "node1").get();
  std::string id = HeaderOf(polled.body(), "Id");
  ASSERT_FALSE(id.empty());
  Push(relay.port(),
       "HTTP/1.1 200 OK\r\nId: " + id + "\r\nContent-Length: 2\r\n\r\nok");
  Reply r = scrape.get();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "ok");
}

TEST(Endpoints, PushErrors) {
  Relay relay;
  struct Case {
    std::string message;
    std::string reply;
  };
  const Case cases[] = {
      {"", "Error pushing: unexpected EOF\n"},
      {"HTTP/1.1\r\n\r\n",
       "Error pushing: malformed HTTP response \"HTTP/1.1\"\n"},
      {"HTTP/1.1 2000 OK\r\n\r\n",
       "Error pushing: malformed HTTP status code \"2000\"\n"},
      {"HTTQ/1.1 200 OK\r\n\r\n",
       "Error pushing: malformed HTTP version \"HTTQ/1.1\"\n"},
      // The scrape must never get a cut page as a success.
      {"HTTP/1.1 200 OK\r\nId: x\r\nContent-Length: 100\r\n\r\nshort",
       "Error pushing: unexpected EOF\n"},
      // Held for its own timeout, then refused.
      {"HTTP/1.1 200 OK\r\nId: nobody\r\n"
       "X-Prometheus-Scrape-Timeout-Seconds: 0.2\r\n\r\n",
       "Error pushing: context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    Reply r = Push(relay.port(), c.message);
    EXPECT_EQ(r.result_int(), 500) << c.message;
    EXPECT_EQ(r.body(), c.reply) << c.message;
  }
  EXPECT_TRUE(relay.log.WaitFor(
      "msg=\"Error pushing:\" err=\"context deadline exceeded\" "
      "scrape_id=nobody"));
}

// A client that learns mid-page that its target broke off (or that the page
// outgrows a push) leaves the pushed message unfinished: the scrape gets a
// 502 that says so now, not a 500 at its timeout, and never a cut page.
TEST(Endpoints, PushCutShortAnswersItsScrapeWith502) {
  Relay relay;
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nId: {id}\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nup 1\n\r\n",
      "HTTP/1.1 200 OK\r\nId: {id}\r\nContent-Length: 100\r\n\r\nshort",
      "HTTP/1.1 200 OK\r\nId: {id}\r\nTransfer-Encoding: chunked\r\n\r\n"
      "zz\r\n",
  };
  for (const auto& message : cases) {
    Reply r = RelayOne(relay, message);
    EXPECT_EQ(r.result_int(), 502) << message;
    EXPECT_NE(r.body().find("Error scraping: the client's push broke off "
                            "before the end of the response: "),
              std::string::npos)
        << r.body();
    EXPECT_EQ(r.body().find("up 1"), std::string::npos);
  }
}

TEST(Endpoints, ScrapeWithAPortOutOfRangeIsRefused) {
  Relay relay;
  for (std::string_view port : {"92656", "65536", "0"}) {
    const std::string host = "node1:" + std::string(port);
    Conn conn(relay.port());
    Reply r = conn.RoundTrip("GET http://" + host +
                             "/metrics HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r.result_int(), 400) << port;
    EXPECT_EQ(r.body(), "Error scraping \"http://" + host +
                            "/metrics\": port \"" + std::string(port) +
                            "\" of \"" + host +
                            "\" is not a number from 1 to 65535\n");
  }
}

TEST(Endpoints, OversizedPushIsRefusedAndTheRelayGoesOn) {
  Relay relay;
  Conn conn(relay.port());
  Reply r = conn.RoundTrip(
      "POST /push HTTP/1.1\r\nHost: r\r\nContent-Length: 1073741824\r\n\r\n");
  EXPECT_EQ(r.result_int(), 413);
  Conn other(relay.port());
  EXPECT_EQ(
      other.RoundTrip("GET /clients HTTP/1.1\r\nHost: r\r\n\r\n").result_int(),
      200);
}

// A name longer than any DNS name is refused and kept nowhere.
TEST(Endpoints, PollForAnOverlongFqdnIsRefused) {
  Relay relay;
  Conn conn(relay.port());
  Reply r = conn.RoundTrip(Post("/poll", std::string(256, 'h')));
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), "Error polling: FQDN longer than 255 bytes\n");
  EXPECT_EQ(conn.RoundTrip("GET /clients HTTP/1.1\r\nHost: r\r\n\r\n").body(),
            "[]\n");
  // The longest name polls as any other.
  const std::string longest(255, 'h');
  auto poll = PollAsync(relay.port(), longest);
  EXPECT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), longest) == 1;
  }));
  Conn newer(relay.port());
  newer.Send(Post("/poll", longest));
  EXPECT_EQ(poll.get().result_int(), 408);
  newer.Close();
}

TEST(Endpoints, ClientList) {
  Relay relay;
  Conn conn(relay.port());
  const std::string get = "GET /clients HTTP/1.1\r\nHost: r\r\n\r\n";
  Reply empty = conn.RoundTrip(get);
  EXPECT_EQ(empty.body(), "[]\n");
  EXPECT_EQ(empty[boost::beast::http::field::content_type],
            "text/plain; charset=utf-8");
  EXPECT_TRUE(
      relay.log.WaitFor("msg=\"Responded to /clients\" client_count=0"));

  auto poll = PollAsync(relay.port(), "a<b&c");
  ASSERT_TRUE(testing::Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "a<b&c") == 1;
  }));
  Reply one = conn.RoundTrip(get);
  EXPECT_EQ(one.body(),
            "[{\"targets\":[\"a\\u003cb\\u0026c\"],\"labels\":null}]\n");

  Reply json = conn.RoundTrip(
      "GET /clients HTTP/1.1\r\nHost: r\r\nAccept: application/json;q=0.9, "
      "*/*;q=0.1\r\n\r\n");
  EXPECT_EQ(json[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(json.body(), one.body());
  // Displace the waiting poll so the test ends cleanly.
  Conn newer(relay.port());
  newer.Send(Post("/poll", "a<b&c"));
  EXPECT_EQ(poll.get().result_int(), 408);
  newer.Close();
}

// Enough clients that every shard of the registry holds some, so the
// gzipped list is compressed in many pieces; names that need escaping.
TEST(Endpoints, GzippedClientListDecodesToThePlainOne) {
  Relay relay;
  Conn conn(relay.port());
  const std::string plain_get = "GET /clients HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string gzip_get =
      "GET /clients HTTP/1.1\r\nHost: r\r\nAccept-Encoding: deflate, "
      "gzip\r\n\r\n";

  Reply none = conn.RoundTrip(gzip_get);
  EXPECT_EQ(none[boost::beast::http::field::content_encoding], "gzip");
  EXPECT_EQ(Gunzip(none.body()), "[]\n");

  ClientRegistry& registry = relay.coordinator().registry();
  for (int i = 0; i < 3000; ++i) {
    registry.Seen("node-" + std::to_string(i) + (i % 7 == 0 ? "<&\xff" : "") +
                  ".example.net");
  }
  registry.Seen("");
  Reply plain = conn.RoundTrip(plain_get);
  Reply packed = conn.RoundTrip(gzip_get);
  ASSERT_EQ(packed.result_int(), 200);
  EXPECT_EQ(packed[boost::beast::http::field::content_encoding], "gzip");
  EXPECT_EQ(packed[boost::beast::http::field::content_type],
            plain[boost::beast::http::field::content_type]);
  EXPECT_LT(packed.body().size(), plain.body().size() / 4);
  // The same clients in the same order: the registry did not change between.
  EXPECT_EQ(Gunzip(packed.body()), plain.body());
  EXPECT_EQ(std::count(plain.body().begin(), plain.body().end(), '{'), 3001);
  EXPECT_TRUE(
      relay.log.WaitFor("msg=\"Responded to /clients\" client_count=3001"));

  Reply json = conn.RoundTrip(
      "GET /clients HTTP/1.1\r\nHost: r\r\nAccept: application/json\r\n"
      "Accept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(json[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(Gunzip(json.body()), plain.body());
}

// A list too large to gather whole goes out as it is encoded: chunked to
// HTTP/1.1, up to the end of the connection to HTTP/1.0, with nothing after
// the head of a HEAD reply, gzipped in parts; always the bytes of the whole
// list.
TEST(Endpoints, LargeClientListIsSentAsItIsEncoded) {
  Relay relay;
  ClientRegistry& registry = relay.coordinator().registry();
  // Names that compress badly, so that the gzipped list too is sent in parts.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string name = "n";
    for (int k = 0; k < 40; ++k)
      name.push_back("0123456789abcdef"[random() % 16]);
    registry.Seen(name);
  }
  const std::string whole =
      EncodeTargetGroups(relay.coordinator().KnownClients());
  ASSERT_GT(whole.size(), 1u << 20);
  namespace field = boost::beast::http;

  Conn conn(relay.port());
  const std::string get = "GET /clients HTTP/1.1\r\nHost: r\r\n\r\n";
  Reply plain = conn.RoundTrip(get);
  EXPECT_EQ(plain[field::field::transfer_encoding], "chunked");
  EXPECT_EQ(plain[field::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(plain.body(), whole);

  Reply packed = conn.RoundTrip(
      "GET /clients HTTP/1.1\r\nHost: r\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(packed[field::field::transfer_encoding], "chunked");
  EXPECT_EQ(Gunzip(packed.body()), whole);

  conn.Send("HEAD /clients HTTP/1.1\r\nHost: r\r\n\r\n");
  Reply head = conn.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[field::field::content_length], "");
  EXPECT_EQ(head[field::field::transfer_encoding], "");
  // No body bytes followed the head: the next reply reads whole.
  EXPECT_EQ(conn.RoundTrip(get).body(), whole);

  Conn old(relay.port());
  Reply http10 = old.RoundTrip("GET /clients HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10[field::field::connection], "close");
  EXPECT_EQ(http10.body(), whole);
}

TEST(Endpoints, TargetGroupEncoding) {
  EXPECT_EQ(EncodeTargetGroups({}), "[]\n");
  EXPECT_EQ(EncodeTargetGroups({""}),
            "[{\"targets\":[\"\"],\"labels\":null}]\n");
  EXPECT_EQ(EncodeTargetGroups({"a", "b\xff"}),
            "[{\"targets\":[\"a\"],\"labels\":null},"
            "{\"targets\":[\"b\\ufffd\"],\"labels\":null}]\n");
}

TEST(Endpoints, AcceptNamesJson) {
  struct Case {
    const char* accept;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"text/html, Application/JSON;q=0.5", true},
      {"application/*", true},
      {"text/plain", false},
      {"*/*", false},
      {"application/jsonx", false},
  };
  for (const auto& c : cases) {
    platform::http::HeaderSet h;
    h.Add("Accept", c.accept);
    EXPECT_EQ(AcceptsJson(h), c.json) << c.accept;
  }
}

TEST(Endpoints, DispatchIsByUrlHostAlone) {
  Relay relay;
  Conn conn(relay.port());
  // Origin form with a Host naming a client: the router's endpoint answers.
  Reply clients =
      conn.RoundTrip("GET /clients HTTP/1.1\r\nHost: node1:9100\r\n\r\n");
  EXPECT_EQ(clients.body(), "[]\n");
  // Absolute form for /metrics goes to the proxy, which names the client.
  Reply proxied = conn.RoundTrip(
      "GET http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 0\r\n\r\n");
  EXPECT_EQ(proxied.result_int(), 500);
  EXPECT_NE(proxied.body().find("Timeout reached for"), std::string::npos);
  Reply missing = conn.RoundTrip("GET /metrics/ HTTP/1.1\r\nHost: r\r\n\r\n");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
}

}  // namespace
}  // namespace tolvaren::testing
