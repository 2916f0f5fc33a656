#include "proxy/coordinator.h"

#include <gtest/gtest.h>
#include <prometheus/gauge.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/proxy/clients_gauge.h"
#include "tests/proxy/coordinator_peer.h"
#include "tests/testing/run_until.h"

namespace tolvaren {

// Looks inside the tables, which nothing outside the Coordinator may see.

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::Response;
using platform::sync::CancelToken;

constexpr std::string_view kTimeoutHeader =
    "X-Prometheus-Scrape-Timeout-Seconds";

// Runs `a` on `ex`; its result lands in the returned slot.
template <typename T>
std::shared_ptr<std::optional<T>> Spawn(asio::any_io_executor ex,
                                        asio::awaitable<T> a) {
  // The coroutine and the caller share the slot, so it outlives whichever ends first. An empty
  // slot means still running. Once it is filled, **slot is the coroutine's result and ***slot the
  // value inside a successful one.
  auto out = std::make_shared<std::optional<T>>();
  // The lambda owns the awaitable through its capture, and co_spawn keeps the lambda alive until
  // the coroutine ends, so the capture stays valid across suspensions.
  asio::co_spawn(
      ex,
      [out, a = std::move(a)]() mutable -> asio::awaitable<void> {
        out->emplace(co_await std::move(a));
      },
      [](std::exception_ptr e) {
        // Rethrowing sends an exception out through whoever runs the context, so the test fails on
        // it instead of waiting for a slot that stays empty.
        if (e) std::rethrow_exception(e);
      });
  return out;
}

using testing::RunUntil;

// The token stored here is the request's own and is separate from the one handed to DoScrape.
// Tests normally pass the same token to both; PollSkipsARequestWhoseScrapeHasGivenUp passes two
// different ones.
std::shared_ptr<Request> ScrapeRequest(std::string host, std::string path,
                                       std::shared_ptr<CancelToken> token) {
  auto r = std::make_shared<Request>();
  r->method = "GET";
  r->url.scheme = "http";
  r->url.host = std::move(host);
  r->url.path = path;
  r->url.escaped_path = path;
  r->token = std::move(token);
  return r;
}

// For `id` and `timeout`, nullopt leaves the header out altogether, which is how a push without an
// id or with the fallback timeout is made.
std::shared_ptr<Response> PushedResponse(std::optional<std::string> id,
                                         std::optional<std::string> timeout,
                                         std::string body = "up 1\n") {
  auto r = std::make_shared<Response>();
  r->proto = "HTTP/1.1";
  r->status_code = 200;
  r->status = "OK";
  r->headers.Add("Content-Type", "text/plain");
  if (id) r->headers.Add("Id", *id);
  if (timeout) r->headers.Add(kTimeoutHeader, *timeout);
  r->body = std::move(body);
  return r;
}

// Version 4, RFC 4122 variant, canonical lower-case form.
bool IsScrapeID(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (hyphen ? id[i] != '-' : !hex) return false;
  }
  // In 5f0ca7f4-7e5e-4b0b-8a3c-4d0f6a1b2c3d, index 14 is the 4 that opens the third group (the
  // version) and index 19 the 8 that opens the fourth (the variant), which must be 8, 9, a or b.
  return id[14] == '4' &&
         std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  using Timeouts = Coordinator::Timeouts;

  std::shared_ptr<Coordinator> Make(Timeouts timeouts,
                                    asio::any_io_executor ex = {}) {
    if (!ex) ex = ctx.get_executor();
    return Coordinator::NewCoordinator(
        ex, logger, timeouts, gauge,
        [this] {
          if (clock_fails.exchange(false)) throw std::runtime_error("no time");
          return Coordinator::TimePoint(
              std::chrono::nanoseconds(now_ns.load()));
        },
        10ms);
  }

  bool Logged(std::string_view needle) {
    std::lock_guard lock(log_mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) {
                         return line.find(needle) != std::string::npos;
                       });
  }
  std::shared_ptr<CancelToken> Timeout(std::chrono::nanoseconds t) {
    return CancelToken::WithTimeout(ctx.get_executor(), nullptr, t);
  }

  // Callers check the returned value before they read a slot, because dereferencing a slot that is
  // still empty is undefined.
  bool Run(auto done) { return RunUntil({&ctx}, done); }

  testing::ClientsGauge clients_gauge;
  prometheus::Gauge& gauge = clients_gauge.gauge;
  std::mutex log_mu;
  std::vector<std::string> lines;
  platform::log::Logger logger{platform::log::Format::kLogfmt,
                               platform::log::Level::kInfo,
                               [this](std::string_view line) {
                                 std::lock_guard lock(log_mu);
                                 lines.emplace_back(line);
                               }};
  std::atomic<std::int64_t> now_ns{std::chrono::nanoseconds(1000h).count()};
  std::atomic<bool> clock_fails{false};  // the clock's next reading throws
  asio::io_context ctx;
  std::shared_ptr<Coordinator> coord = Make({5min, 5min, 200ms});
};

TEST_F(CoordinatorTest, ScrapeWithoutPollTimesOutAndForgetsTheClientsChannel) {
  auto token = Timeout(50ms);
  auto request = ScrapeRequest("node1:9100", "/metrics", token);
  // The incoming request already has an Id. DoScrape adds its own after it and leaves the first in
  // place, so code that needs the scrape's id must take the last value, not the first.
  request->headers.Add("Id", "from-prometheus");
  auto result = Spawn(ctx.get_executor(), coord->DoScrape(token, request));
  ASSERT_TRUE(Run([&] { return result->has_value(); }));
  ASSERT_FALSE(**result);
  // While no poll has taken the request, the error names the URL. Once a poll has taken it, the
  // scrape ends with the bare token text, as in PushAfterTheScrapeGaveUpFails.
  EXPECT_EQ((*result)->error().message,
            "Timeout reached for \"http://node1:9100/metrics\": context "
            "deadline exceeded");

  const auto ids = request->headers.GetAll("Id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.front(), "from-prometheus");
  EXPECT_TRUE(IsScrapeID(ids.back())) << ids.back();
  EXPECT_TRUE(Logged("msg=DoScrape scrape_id=" + ids.back() +
                     " url=http://node1:9100/metrics"));
  // No party waits any more, so neither table keeps an entry.
  EXPECT_EQ(CoordinatorPeer::Waiting(*coord), 0u);
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);
}

TEST_F(CoordinatorTest, ScrapeIsHandedToThePollAndAnsweredByThePush) {
  auto poll = Spawn(ctx.get_executor(),
                    coord->WaitForScrapeInstruction("node1", nullptr));
  // poll() runs what is ready and returns without blocking, so the client's poll has reached its
  // wait before the scrape starts.
  ctx.poll();
  EXPECT_TRUE(Logged("msg=WaitForScrapeInstruction fqdn=node1"));
  EXPECT_EQ(CoordinatorPeer::Waiting(*coord), 1u);

  auto token = Timeout(20s);
  // The scrape names node1:9100 and the poll just node1. They meet because the port is left out
  // when the scrape looks for its client.
  auto request = ScrapeRequest("node1:9100", "/metrics", token);
  request->headers.Add(std::string(kTimeoutHeader), "10");
  auto scrape = Spawn(ctx.get_executor(), coord->DoScrape(token, request));
  ASSERT_TRUE(Run([&] { return poll->has_value(); }));
  ASSERT_TRUE(**poll) << (*poll)->error().message;
  EXPECT_EQ(***poll, request);  // the same object, not a copy
  std::string id = request->headers.GetAll("Id").back();
  EXPECT_TRUE(IsScrapeID(id));

  auto response = PushedResponse(id, "10");
  auto push = Spawn(ctx.get_executor(), coord->ScrapeResult(response));
  // Both must finish: the push reports success, an empty error, when a scrape has taken its
  // response.
  ASSERT_TRUE(Run([&] { return scrape->has_value() && push->has_value(); }));
  EXPECT_EQ(**push, std::nullopt);
  ASSERT_TRUE(**scrape) << (*scrape)->error().message;
  EXPECT_EQ(***scrape, response);
  // The Id and timeout fields serve the exchange between client and relay. ScrapeResult removes
  // them from the response object itself, so the scrape's caller receives it without them.
  EXPECT_FALSE(response->headers.Has("Id"));
  EXPECT_FALSE(response->headers.Has(kTimeoutHeader));
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/plain");
  EXPECT_TRUE(Logged("msg=DoScrape scrape_id=" + id +
                     " url=http://node1:9100/metrics"));
  EXPECT_TRUE(Logged("msg=ScrapeResult scrape_id=" + id));
  EXPECT_EQ(CoordinatorPeer::Waiting(*coord), 0u);
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);
}

TEST_F(CoordinatorTest, ScrapeIDsDiffer) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // A zero timeout ends the scrape without any poll, yet the id has been added to the request by
    // then, so twenty ids are gathered quickly.
    auto token = Timeout(0s);
    auto request = ScrapeRequest("x", "/", token);
    auto result = Spawn(ctx.get_executor(), coord->DoScrape(token, request));
    ASSERT_TRUE(Run([&] { return result->has_value(); }));
    ids.emplace_back(request->headers.Get("Id"));
    EXPECT_TRUE(IsScrapeID(ids.back())) << ids.back();
  }
  // std::unique drops only neighbouring duplicates, hence the sort; it returns end() exactly when
  // all ids differ.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(CoordinatorTest, NewerPollDisplacesTheOlderOne) {
  auto first = Spawn(ctx.get_executor(),
                     coord->WaitForScrapeInstruction("node1", nullptr));
  ctx.poll();
  auto second = Spawn(ctx.get_executor(),
                      coord->WaitForScrapeInstruction("node1", nullptr));
  // Nothing has been offered to node1 yet, so the first poll can end only because the second
  // arrived.
  ASSERT_TRUE(Run([&] { return first->has_value(); }));
  ASSERT_FALSE(**first);
  EXPECT_EQ((*first)->error().message, "request is expired");
  ctx.poll();
  // The displaced poll must not take the newer one down with it: the second is still waiting and
  // then receives the request.
  EXPECT_FALSE(second->has_value());

  auto token = CancelToken::Make();
  auto request = ScrapeRequest("node1", "/m", token);
  auto scrape = Spawn(ctx.get_executor(), coord->DoScrape(token, request));
  ASSERT_TRUE(Run([&] { return second->has_value(); }));
  ASSERT_TRUE(**second);
  EXPECT_EQ(***second, request);

  // Nobody pushes: the scrape ends on its token with the bare token text.
  token->Cancel();
  ASSERT_TRUE(Run([&] { return scrape->has_value(); }));
  ASSERT_FALSE(**scrape);
  EXPECT_EQ((*scrape)->error().message, "context canceled");
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);
}

TEST_F(CoordinatorTest, QueuedScrapesGoToSuccessivePollsInArrivalOrder) {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  std::vector<std::shared_ptr<
      std::optional<platform::Result<Coordinator::ResponsePtr>>>>
      scrapes;
  // No client is polling yet, so the three scrapes queue up for node1.
  for (std::string path : {"/a", "/b", "/c"}) {
    tokens.push_back(CancelToken::Make());
    scrapes.push_back(
        Spawn(ctx.get_executor(),
              coord->DoScrape(tokens.back(),
                              ScrapeRequest("node1:80", path, tokens.back()))));
    ctx.poll();  // queued before the next one arrives
  }
  // One poll takes one request, so three polls in a row drain the queue, oldest first.
  for (std::string want : {"/a", "/b", "/c"}) {
    auto poll = Spawn(ctx.get_executor(),
                      coord->WaitForScrapeInstruction("node1", nullptr));
    ASSERT_TRUE(Run([&] { return poll->has_value(); }));
    ASSERT_TRUE(**poll) << (*poll)->error().message;
    EXPECT_EQ((***poll)->url.path, want);
  }
  // These scrapes were handed out but get no push, and their tokens have no deadline. Cancelling
  // is what ends them and lets the tables empty.
  for (auto& t : tokens) t->Cancel();
  ASSERT_TRUE(Run([&] {
    return std::all_of(scrapes.begin(), scrapes.end(),
                       [](auto& s) { return s->has_value(); });
  }));
  EXPECT_EQ(CoordinatorPeer::Waiting(*coord), 0u);
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);
}

TEST_F(CoordinatorTest,
       PushThatArrivesBeforeTheScrapesResponseWaitIsDelivered) {
  // The scrape runs on a context of its own, held still while the poll and
  // the push go ahead on ours.
  asio::io_context scrape_ctx;
  auto token = CancelToken::Make();
  auto request = ScrapeRequest("node1", "/metrics", token);
  auto scrape =
      Spawn(scrape_ctx.get_executor(), coord->DoScrape(token, request));
  scrape_ctx.poll();  // offered and waiting for a poll
  auto poll = Spawn(ctx.get_executor(),
                    coord->WaitForScrapeInstruction("node1", nullptr));
  // Only ctx runs here. The poll gets the request, while the scrape's own continuation stays
  // queued on scrape_ctx, so it has not begun to wait for a response.
  ASSERT_TRUE(Run([&] { return poll->has_value(); }));
  ASSERT_TRUE(**poll);
  std::string id(request->headers.Get("Id"));
  auto response = PushedResponse(id, std::nullopt);
  auto push = Spawn(ctx.get_executor(), coord->ScrapeResult(response));
  // The push runs ahead and has to leave its response under the id, where the scrape will find it
  // later.
  ctx.poll();
  EXPECT_TRUE(CoordinatorPeer::HasResponse(*coord, id));  // made by the push
  EXPECT_FALSE(scrape->has_value());

  // Now both contexts run: the scrape resumes, picks up the response that is already there, and
  // that in turn completes the push.
  ASSERT_TRUE(RunUntil({&ctx, &scrape_ctx}, [&] {
    return scrape->has_value() && push->has_value();
  }));
  ASSERT_TRUE(**scrape) << (*scrape)->error().message;
  EXPECT_EQ(***scrape, response);
  EXPECT_EQ(**push, std::nullopt);
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);
}

TEST_F(CoordinatorTest, PushThatNoScrapeTakesFailsAfterItsOwnTimeout) {
  struct Case {
    const char* name;
    Coordinator::Timeouts timeouts;
    std::optional<std::string> id;
    std::optional<std::string> timeout;
    std::chrono::milliseconds at_least;
  };
  // Where the header should decide, the fallback is 1h, so a push that ignored its header would
  // hang rather than pass by luck. In the third case the header asks for 600s and the maximum of
  // 50ms cuts it down. The expected 40ms leaves some slack under the 50ms wait.
  const Case cases[] = {
      {"unknown id, own header",
       {5min, 5min, 1h},
       "never-issued",
       "0.05",
       40ms},
      {"no id, fallback", {5min, 5min, 50ms}, std::nullopt, std::nullopt, 40ms},
      {"header bounded by maximum", {5min, 50ms, 1h}, "x", "600", 40ms},
      {"zero timeout", {5min, 5min, 1h}, "y", "0", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto coordinator = Make(c.timeouts);
    auto response = PushedResponse(c.id, c.timeout);
    auto start = std::chrono::steady_clock::now();
    auto push = Spawn(ctx.get_executor(), coordinator->ScrapeResult(response));
    ASSERT_TRUE(Run([&] { return push->has_value(); }));
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
    ASSERT_TRUE(**push);
    EXPECT_EQ((**push)->message, "context deadline exceeded");
    // The two fields are removed even when no scrape takes the response.
    EXPECT_FALSE(response->headers.Has("Id"));
    EXPECT_FALSE(response->headers.Has(kTimeoutHeader));
    // The push must take back the entry it made for its id; otherwise pushes with unknown ids
    // would pile up in the table.
    EXPECT_EQ(CoordinatorPeer::Responses(*coordinator), 0u);
  }
  EXPECT_TRUE(Logged("msg=ScrapeResult scrape_id=never-issued"));
}

TEST_F(CoordinatorTest, PushAfterTheScrapeGaveUpFails) {
  auto poll = Spawn(ctx.get_executor(),
                    coord->WaitForScrapeInstruction("node1", nullptr));
  auto token = Timeout(50ms);
  auto request = ScrapeRequest("node1", "/metrics", token);
  auto scrape = Spawn(ctx.get_executor(), coord->DoScrape(token, request));
  // The poll takes the request, nobody pushes, and the scrape runs into its 50ms deadline while
  // waiting for the response.
  ASSERT_TRUE(Run([&] { return scrape->has_value(); }));
  ASSERT_TRUE(**poll);
  ASSERT_FALSE(**scrape);
  EXPECT_EQ((*scrape)->error().message, "context deadline exceeded");
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);

  // This push carries a genuine id, but the scrape behind it has gone. It is treated like an
  // unknown id: it waits its own 0.05s, fails, and leaves no entry.
  auto push = Spawn(ctx.get_executor(),
                    coord->ScrapeResult(PushedResponse(
                        std::string(request->headers.Get("Id")), "0.05")));
  ASSERT_TRUE(Run([&] { return push->has_value(); }));
  ASSERT_TRUE(**push);
  EXPECT_EQ((**push)->message, "context deadline exceeded");
  EXPECT_EQ(CoordinatorPeer::Responses(*coord), 0u);
}

TEST_F(CoordinatorTest, PollSkipsARequestWhoseScrapeHasGivenUp) {
  auto poll = Spawn(ctx.get_executor(),
                    coord->WaitForScrapeInstruction("node1", nullptr));
  ctx.poll();
  // The request's own token has fired although the offer is still live:
  // the moment where a poll takes a scrape that has just timed out.
  auto given_up = CancelToken::Make();
  given_up->Cancel();
  auto offer_token = CancelToken::Make();
  auto stale = ScrapeRequest("node1", "/stale", given_up);
  // DoScrape watches offer_token, which is live, while the request carries given_up, which has
  // fired. The offer therefore goes out although its request is already dead.
  auto stale_scrape =
      Spawn(ctx.get_executor(), coord->DoScrape(offer_token, stale));
  ctx.poll();
  // The poll has not returned the stale request; it is still waiting and can take the next one.
  EXPECT_FALSE(poll->has_value());

  auto token = CancelToken::Make();
  auto fresh = ScrapeRequest("node1", "/fresh", token);
  auto fresh_scrape = Spawn(ctx.get_executor(), coord->DoScrape(token, fresh));
  ASSERT_TRUE(Run([&] { return poll->has_value(); }));
  ASSERT_TRUE(**poll);
  EXPECT_EQ(***poll, fresh);

  offer_token->Cancel();
  token->Cancel();
  ASSERT_TRUE(Run(
      [&] { return stale_scrape->has_value() && fresh_scrape->has_value(); }));
  // The text has no URL in front, which shows that the poll had taken the stale offer before
  // dropping it.
  EXPECT_EQ((*stale_scrape)->error().message, "context canceled");
}

TEST_F(CoordinatorTest, PollWhoseConnectionClosesTakesNothing) {
  auto closed = CancelToken::Make();
  auto poll = Spawn(ctx.get_executor(),
                    coord->WaitForScrapeInstruction("node1", closed));
  ctx.poll();
  closed->Cancel();
  ASSERT_TRUE(Run([&] { return poll->has_value(); }));
  ASSERT_FALSE(**poll);
  EXPECT_EQ((*poll)->error().message, "context canceled");
  // The closed poll was the only party at node1, so its entry has to go with it.
  EXPECT_EQ(CoordinatorPeer::Waiting(*coord), 0u);

  // A scrape that comes now waits for the client's next poll.
  auto token = CancelToken::Make();
  auto request = ScrapeRequest("node1", "/metrics", token);
  auto scrape = Spawn(ctx.get_executor(), coord->DoScrape(token, request));
  // Lets the scrape make its offer before the next poll exists. If the closed poll still counted
  // as a taker, the request would be lost to it.
  ctx.poll();
  auto next = Spawn(ctx.get_executor(),
                    coord->WaitForScrapeInstruction("node1", nullptr));
  ASSERT_TRUE(Run([&] { return next->has_value(); }));
  ASSERT_TRUE(**next);
  EXPECT_EQ(***next, request);
  token->Cancel();
  ASSERT_TRUE(Run([&] { return scrape->has_value(); }));
}

// Each poll names its client to the registry (tested on its own); the
// expiry task runs its pass.
TEST_F(CoordinatorTest, PollsMakeTheirClientsKnownUntilTheyExpire) {
  auto closed = CancelToken::Make();
  auto poll = [&](std::string fqdn) {
    Spawn(ctx.get_executor(), coord->WaitForScrapeInstruction(fqdn, closed));
    ctx.poll();
  };
  auto listed = [&] {
    auto fqdns = coord->KnownClients();
    std::sort(fqdns.begin(), fqdns.end());
    return fqdns;
  };
  using List = std::vector<std::string>;
  for (const char* fqdn : {"a", "b", "a", ""}) poll(fqdn);
  EXPECT_EQ(listed(), (List{"", "a", "b"}));
  EXPECT_EQ(gauge.Value(), 3);

  now_ns += std::chrono::nanoseconds(5min + 1s).count();
  poll("c");
  EXPECT_EQ(listed(), List{"c"});
  EXPECT_TRUE(Run([&] { return gauge.Value() == 1; }));  // a pass has run

  closed->Cancel();
  EXPECT_TRUE(Run([&] { return CoordinatorPeer::Waiting(*coord) == 0; }));
}

// A pass that fails is logged, and the next one comes as usual: the expiry
// task never ends, nor throws out of the loop that runs it.
TEST_F(CoordinatorTest, ExpiryGoesOnAfterAPassFails) {
  auto gone = CancelToken::Make();
  gone->Cancel();  // the poll registers its client and returns at once
  auto poll =
      Spawn(ctx.get_executor(), coord->WaitForScrapeInstruction("node1", gone));
  ASSERT_TRUE(Run([&] { return poll->has_value(); }));
  ASSERT_EQ(gauge.Value(), 1);
  now_ns += std::chrono::nanoseconds(5min + 1s).count();
  clock_fails = true;  // the next pass fails on its first reading
  ASSERT_TRUE(Run([&] { return !clock_fails; }));
  EXPECT_TRUE(Run([&] { return gauge.Value() == 0; }));  // a later pass
  EXPECT_TRUE(Logged("msg=\"GC of clients failed\" err=\"no time\""));
  EXPECT_TRUE(Logged("msg=\"GC of clients completed\" deleted=1 remaining=0"));
}

TEST_F(CoordinatorTest, PendingPartiesAreReleasedWithTheirContext) {
  std::weak_ptr<Coordinator> weak;
  {
    // The context is local to this block, so that its destruction, with three coroutines still
    // suspended on it, can be watched from outside.
    asio::io_context local;
    auto c = Make({5min, 5min, 15s}, local.get_executor());
    auto token = CancelToken::Make();
    // The returned slots are dropped on purpose: the coroutines live in the context and do not
    // need them.
    Spawn(local.get_executor(), c->WaitForScrapeInstruction("node1", nullptr));
    Spawn(local.get_executor(),
          c->DoScrape(token, ScrapeRequest("node2", "/", token)));
    Spawn(local.get_executor(), c->ScrapeResult(PushedResponse("z", "100")));
    // Brings the poll, the scrape and the push to their waits; the push's limit of 100s is far
    // away.
    local.poll();
    weak = c;
    c.reset();
    EXPECT_FALSE(weak.expired());  // the waiting parties hold it
  }
  // Destroying the context destroyed the suspended coroutines and their references. If the
  // Coordinator held itself alive through some cycle, the weak pointer would still be live here.
  EXPECT_TRUE(weak.expired());
}

TEST_F(CoordinatorTest, ManyPollsScrapesAndPushesAtOnceLoseNothing) {
  constexpr int kClients = 12;
  constexpr int kScrapesPerClient = 60;
  asio::thread_pool pool(4);
  auto c = Make({5min, 5min, 30s}, pool.get_executor());
  auto stop = CancelToken::Make();
  std::atomic<int> pollers_done = 0, scrapes_ok = 0, scrapes_done = 0,
                   pushes_ok = 0;

  for (int i = 0; i < kClients; ++i) {
    std::string fqdn = "host-" + std::to_string(i);
    asio::co_spawn(
        asio::make_strand(pool),
        [&, c, fqdn]() -> asio::awaitable<void> {
          while (!stop->Done()) {
            auto request = co_await c->WaitForScrapeInstruction(fqdn, stop);
            if (!request) continue;
            // Push from another task, as a client's push is a request of its
            // own.
            auto response =
                PushedResponse((*request)->headers.GetAll("Id").back(), "30",
                               (*request)->url.path);
            asio::co_spawn(
                asio::make_strand(pool),
                [&, c, response]() -> asio::awaitable<void> {
                  // GCC 12 miscompiles co_await inside a condition.
                  auto err = co_await c->ScrapeResult(response);
                  if (!err) ++pushes_ok;
                },
                asio::detached);
          }
          ++pollers_done;
        },
        asio::detached);
  }
  for (int n = 0; n < kScrapesPerClient; ++n) {
    for (int i = 0; i < kClients; ++i) {
      asio::co_spawn(
          asio::make_strand(pool),
          [&, c, i, n]() -> asio::awaitable<void> {
            auto token = CancelToken::WithTimeout(
                co_await asio::this_coro::executor, nullptr, 60s);
            std::string path =
                "/" + std::to_string(i) + "/" + std::to_string(n);
            auto request = ScrapeRequest("host-" + std::to_string(i) + ":9100",
                                         path, token);
            auto response = co_await c->DoScrape(token, request);
            if (response && (*response)->Body() == path) ++scrapes_ok;
            ++scrapes_done;
            token->Cancel();
          },
          asio::detached);
    }
  }
  EXPECT_TRUE(testing::Eventually(
      [&] { return scrapes_done == kClients * kScrapesPerClient; }, 120s));
  stop->Cancel();
  EXPECT_TRUE(testing::Eventually(
      [&] { return pollers_done == kClients && pushes_ok >= scrapes_ok; },
      120s));
  EXPECT_EQ(scrapes_ok, kClients * kScrapesPerClient);
  EXPECT_EQ(pushes_ok, kClients * kScrapesPerClient);
  EXPECT_EQ(pollers_done, kClients);
  EXPECT_EQ(gauge.Value(), kClients);
  EXPECT_EQ(c->KnownClients().size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(CoordinatorPeer::Waiting(*c), 0u);
  EXPECT_EQ(CoordinatorPeer::Responses(*c), 0u);
  pool.stop();  // the expiry task never ends by itself
  pool.join();
}

}  // namespace
}  // namespace tolvaren
