/*
 * Checks the request metrics from the outside: handlers are wrapped by a Metrics object, driven
 * with requests, and the result is read back from the exposition text. The fixture wraps four
 * endpoints around one Metrics, run() drives a handler on its own io_context, and scrape() and
 * ownSamples() parse what "/metrics" answers. Since the scrape endpoint is wrapped too, taking a
 * reading changes the counters: a scrape's count and duration show up in the next scrape, not in
 * its own output. Expected values therefore depend on how many scrapes came before.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/version/version.h"
#include "proxy/metrics.h"
#include "tests/web/metrics_text_parser.h"

namespace tolvaren {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

// Runs a handler to completion on a private io_context, then finishes the
// reply as the server does.
http::ResponseWriter run(const http::Handler& h, http::Request r = {}) {
  asio::io_context io;
  http::ResponseWriter w;
  // An exception from the handler is rethrown inside io.run() and so leaves run() itself, skipping
  // Finish; the calling test fails instead of looking at half a reply.
  asio::co_spawn(io, h(w, r), [&w](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    w.Finish();
  });
  // Returns once the coroutine and whatever it awaits are done, such as a timer. Until then the
  // coroutine holds references to w and r, which live in this frame.
  io.run();
  return w;
}

http::Handler replyWith(int status) {
  // The coroutine reads status through the closure, not from a copy in its own frame, so the
  // Handler must stay alive until the reply is done. A temporary passed straight to run() does, as
  // it lasts until run() has returned.
  return [status](http::ResponseWriter& w,
                  http::Request&) -> asio::awaitable<void> {
    http::Error(w, "reply", status);
    co_return;
  };
}

http::Handler writesNothing() {
  // The lone co_return makes this lambda a coroutine; without it the body would end without
  // returning an awaitable.
  return [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    co_return;
  };
}

// Leaves the status unset, so the tests that use it also show that a body written without a status
// counts under code 200.
http::Handler writesBodyOnly() {
  return [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Write(std::string_view("[]\n"));
    co_return;
  };
}

// The relay's endpoint table as the front door builds it, with stand-in
// endpoints: "/push" answers 500, "/poll" 408, "/clients" a body.
class Instrumented : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with its own Metrics and with
  // counts at zero.
  Instrumented() {
    push_ = metrics_.InstrumentPath("/push", replyWith(500));
    poll_ = metrics_.InstrumentPath("/poll", replyWith(408));
    clients_ = metrics_.InstrumentPath("/clients", writesBodyOnly());
    // The exposition goes through the same wrapper as the other endpoints, which is why scrapes
    // appear under path "/metrics".
    scrape_ = metrics_.InstrumentPath("/metrics", metrics_.ExpositionHandler());
  }

  // One scrape of "/metrics", parsed strictly.
  std::vector<testing::ParsedFamily> scrape() {
    auto w = run(scrape_);
    EXPECT_EQ(w.status(), 200);
    auto parsed = testing::ParseTextFormat(w.body());
    // Not fatal: after a parse error the test goes on with an empty list, and a later lookup with
    // at() throws.
    EXPECT_TRUE(parsed) << parsed.error().message << "\n" << w.body();
    return parsed ? std::move(*parsed) : std::vector<testing::ParsedFamily>{};
  }

  // The samples of the relay's own families and of the exposition's.
  std::map<std::string, std::string> ownSamples() {
    std::map<std::string, std::string> out;
    for (auto& [key, value] : testing::SampleMap(scrape())) {
      // Process figures such as CPU time and memory change between scrapes and would spoil
      // comparisons of whole maps.
      if (!key.starts_with("process_")) out[key] = value;
    }
    return out;
  }

  // Declared before the handlers made from it, so it is destroyed after them.
  Metrics metrics_;
  http::Handler push_, poll_, clients_, scrape_;
};

TEST_F(Instrumented, FirstScrapeShowsOnlyThePreparedSeries) {
  auto families = scrape();
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  // Families come sorted by name, and the checks below rely on these positions: 11 is the body
  // budget counter, 12 the request counter, 13 the clients gauge. The duration and proxied
  // families are absent because nothing has been observed for them yet.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "exposer_requests_in_flight",
                       "exposer_requests_total",
                       "process_cpu_seconds_total",
                       "process_max_fds",
                       "process_open_fds",
                       "process_resident_memory_bytes",
                       "process_start_time_seconds",
                       "process_threads",
                       "process_virtual_memory_bytes",
                       "process_virtual_memory_max_bytes",
                       "tolvaren_build_info",
                       "tolvaren_http_body_budget_refusals_total",
                       "tolvaren_http_requests_total",
                       "tolvaren_proxy_clients",
                   }));
  EXPECT_EQ(testing::SampleMap(std::vector<testing::ParsedFamily>(
                families.begin(), families.begin() + 2)),
            (std::map<std::string, std::string>{
                {"exposer_requests_in_flight", "1"},  // this very scrape
                {"exposer_requests_total{code=\"200\"}", "0"},
                {"exposer_requests_total{code=\"500\"}", "0"},
                {"exposer_requests_total{code=\"503\"}", "0"},
            }));

  EXPECT_EQ(families.at(11).samples.at(0).value_text, "0");
  const auto& requests = families.at(12);
  EXPECT_EQ(requests.help, "Number of http api requests.");
  EXPECT_EQ(requests.type, "counter");
  // Each path starts with a 200 series at 0, and "/poll" and "/push" also with their own failure
  // code, 408 and 500. The 200 of "/metrics" is still 0 because this scrape is counted only after
  // its text has been produced.
  EXPECT_EQ(
      testing::SampleMap({requests}),
      (std::map<std::string, std::string>{
          {"tolvaren_http_requests_total{code=\"200\",path=\"/clients\"}", "0"},
          {"tolvaren_http_requests_total{code=\"200\",path=\"/metrics\"}", "0"},
          {"tolvaren_http_requests_total{code=\"200\",path=\"/poll\"}", "0"},
          {"tolvaren_http_requests_total{code=\"200\",path=\"/push\"}", "0"},
          {"tolvaren_http_requests_total{code=\"408\",path=\"/poll\"}", "0"},
          {"tolvaren_http_requests_total{code=\"500\",path=\"/push\"}", "0"},
      }));
  const auto& clients = families.at(13);
  EXPECT_EQ(clients.help, "Number of known tolvaren clients.");
  EXPECT_EQ(clients.type, "gauge");
  EXPECT_EQ(clients.samples.at(0).value_text, "0");
}

TEST_F(Instrumented, SecondScrapeCountsTheFirst) {
  scrape();
  auto samples = ownSamples();
  EXPECT_EQ(samples.at(
                "tolvaren_http_requests_total{code=\"200\",path=\"/metrics\"}"),
            "1");
  EXPECT_EQ(samples.at("exposer_requests_total{code=\"200\"}"), "1");
  EXPECT_EQ(
      samples.at("tolvaren_http_duration_seconds_count{path=\"/metrics\"}"),
      "1");
  // Buckets are cumulative, so the +Inf bucket must equal the series' count, here the one finished
  // scrape.
  EXPECT_EQ(samples.at("tolvaren_http_duration_seconds_bucket{path=\"/"
                       "metrics\",le=\"+Inf\"}"),
            "1");
  // Only the path that was requested has a duration series.
  for (const auto& [key, value] : samples) {
    if (key.starts_with("tolvaren_http_duration_seconds")) {
      EXPECT_NE(key.find("path=\"/metrics\""), std::string::npos) << key;
    }
  }
  // Unlike the path counters, the proxied family has no series prepared at 0; a code appears with
  // its first request.
  EXPECT_FALSE(
      samples.contains("tolvareny_proxied_requests_total{code=\"200\"}"));
}

TEST_F(Instrumented, DurationFamilyHasTheDefaultBuckets) {
  // The family appears only after an observation. The scrape below records its own duration too
  // late to be shown, so "/clients" is the only path in it and each bound is collected once: 11
  // finite ones and +Inf.
  run(clients_);
  auto families = scrape();
  const testing::ParsedFamily* duration = nullptr;
  for (const auto& f : families) {
    if (f.name == "tolvaren_http_duration_seconds") duration = &f;
  }
  ASSERT_NE(duration, nullptr);
  EXPECT_EQ(duration->help, "Time taken by path");
  EXPECT_EQ(duration->type, "histogram");
  std::vector<std::string> bounds;
  for (const auto& s : duration->samples) {
    // The le label comes last, after path, so back() is the bucket's bound.
    if (s.name.ends_with("_bucket")) bounds.push_back(s.labels.back().second);
  }
  EXPECT_EQ(bounds, (std::vector<std::string>{"0.005", "0.01", "0.025", "0.05",
                                              "0.1", "0.25", "0.5", "1", "2.5",
                                              "5", "10", "+Inf"}));
}

TEST_F(Instrumented, CountsEachEndpointByItsStatus) {
  auto w = run(poll_);
  EXPECT_EQ(w.status(), 408);  // the instrumentation never changes a reply
  EXPECT_EQ(w.body(), "reply\n");
  run(push_);
  run(push_);
  run(clients_);
  auto samples = ownSamples();
  EXPECT_EQ(
      samples.at("tolvaren_http_requests_total{code=\"408\",path=\"/poll\"}"),
      "1");
  // The 408 went to its own series; the prepared 200 series of the same path stays untouched.
  EXPECT_EQ(
      samples.at("tolvaren_http_requests_total{code=\"200\",path=\"/poll\"}"),
      "0");
  EXPECT_EQ(
      samples.at("tolvaren_http_requests_total{code=\"500\",path=\"/push\"}"),
      "2");
  EXPECT_EQ(samples.at(
                "tolvaren_http_requests_total{code=\"200\",path=\"/clients\"}"),
            "1");
  EXPECT_EQ(samples.at("tolvaren_http_duration_seconds_count{path=\"/push\"}"),
            "2");
  EXPECT_EQ(samples.at("tolvaren_http_duration_seconds_count{path=\"/poll\"}"),
            "1");
}

TEST_F(Instrumented, ProxyIsCountedByCodeOnly) {
  auto proxy = metrics_.InstrumentProxy(
      [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        // Relays whatever status the test puts in the request.
        w.WriteHeader(std::stoi(std::string(r.headers.Get("X-Status"))));
        co_return;
      });
  EXPECT_FALSE(
      ownSamples().contains("tolvareny_proxied_requests_total{code=\"200\"}"));
  // Codes outside the usual range, 999 and 42, must be passed on and counted under their plain
  // decimal text, neither clamped nor padded. 404 comes twice, so its count is 2 and the others
  // are 1.
  for (const char* status : {"404", "500", "404", "599", "999", "42"}) {
    http::Request r;
    r.headers.Set("X-Status", status);
    EXPECT_EQ(run(proxy, r).status(), std::stoi(status));
  }
  auto samples = ownSamples();
  std::map<std::string, std::string> proxied;
  for (const auto& [key, value] : samples) {
    if (key.starts_with("tolvareny_")) proxied[key] = value;
    // No timer around the proxy: the only duration series is the scrapes'.
    if (key.starts_with("tolvaren_http_duration")) {
      EXPECT_NE(key.find("path=\"/metrics\""), std::string::npos) << key;
    }
  }
  EXPECT_EQ(proxied,
            (std::map<std::string, std::string>{
                {"tolvareny_proxied_requests_total{code=\"404\"}", "2"},
                {"tolvareny_proxied_requests_total{code=\"42\"}", "1"},
                {"tolvareny_proxied_requests_total{code=\"500\"}", "1"},
                {"tolvareny_proxied_requests_total{code=\"599\"}", "1"},
                {"tolvareny_proxied_requests_total{code=\"999\"}", "1"},
            }));
}

TEST_F(Instrumented, NoStatusCountsAs200AndUninstrumentedIsNotCounted) {
  auto empty_proxy = metrics_.InstrumentProxy(writesNothing());
  auto w = run(empty_proxy);
  // The reply still has status 0 after Finish; the 200 exists only in the counter's label, as
  // checked further down.
  EXPECT_EQ(w.status(), 0);
  EXPECT_TRUE(w.body().empty());
  // Taken after the proxied request, so that its count is in both maps and cancels out in the
  // final comparison.
  auto before = ownSamples();
  run(writesNothing());  // as the router's own 404 would be: no wrapper, no
                         // count
  run(replyWith(404));
  auto after = ownSamples();
  EXPECT_EQ(after.at("tolvareny_proxied_requests_total{code=\"200\"}"), "1");
  // Only the scrape that took `before` was counted in between.
  EXPECT_EQ(
      before.at("tolvaren_http_requests_total{code=\"200\",path=\"/metrics\"}"),
      "0");
  // Undo what the first scrape added, so that the rest must match exactly: its two request counts
  // go from 1 back to 0, and its duration series is removed. `before` has no duration series, as
  // the proxy is not timed and no scrape had finished by then.
  after["tolvaren_http_requests_total{code=\"200\",path=\"/metrics\"}"] = "0";
  after["exposer_requests_total{code=\"200\"}"] = "0";
  std::erase_if(after, [](const auto& kv) {
    return kv.first.starts_with("tolvaren_http_dur");
  });
  EXPECT_EQ(after, before);
}

TEST_F(Instrumented, DurationIsObservedInSeconds) {
  // Wraps "/clients" a second time on the same Metrics; this must join the existing series instead
  // of failing or starting another.
  auto slow = metrics_.InstrumentPath(
      "/clients",
      [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
        // The timer runs on the coroutine's own executor, so its pending wait keeps io.run() in
        // run() going for the full 60 ms.
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(60));
        co_await timer.async_wait(asio::use_awaitable);
      });
  run(slow);
  auto samples = ownSamples();
  const double sum = std::stod(
      samples.at("tolvaren_http_duration_seconds_sum{path=\"/clients\"}"));
  // A 60 ms wait gives a sum of at least 0.06 in seconds; in milliseconds it would be 60 and break
  // the upper limit of 30. It also lies above the 0.05 bound, so that bucket stays at 0.
  EXPECT_GE(sum, 0.06);
  EXPECT_LT(sum,
            30);  // seconds, not milliseconds; generous for a loaded machine
  EXPECT_EQ(samples.at("tolvaren_http_duration_seconds_bucket{path=\"/"
                       "clients\",le=\"0.05\"}"),
            "0");
  // Both wrappers of one path share its series.
  EXPECT_EQ(samples.at(
                "tolvaren_http_requests_total{code=\"200\",path=\"/clients\"}"),
            "1");
}

TEST_F(Instrumented, BuildInfoIsOneWithTheBuildsLabels) {
  const auto& build = platform::version::Build();
  // Labels are in alphabetical order, as in the exposition; the lookup is by exact text, so
  // another order would not be found.
  const std::string key = "tolvaren_build_info{branch=\"" +
                          std::string(build.branch) + "\",compiler=\"" +
                          std::string(build.compiler) + "\",revision=\"" +
                          std::string(build.revision) + "\",version=\"" +
                          std::string(build.version) + "\"}";
  EXPECT_EQ(ownSamples().at(key), "1");
  EXPECT_NE(build.version.find('.'), std::string_view::npos) << build.version;
  EXPECT_TRUE(build.compiler.starts_with("gcc ") ||
              build.compiler.starts_with("clang "))
      << build.compiler;
}

TEST_F(Instrumented, ClientsGaugeIsExposed) {
  metrics_.clients().Set(3);
  EXPECT_EQ(ownSamples().at("tolvaren_proxy_clients"), "3");
}

TEST_F(Instrumented, GzipScrapeCarriesTheSameText) {
  http::Request r;
  r.headers.Set("Accept-Encoding", "gzip");
  auto w = run(scrape_, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.sent_headers().Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  // The body itself is checked against zlib in the exposition tests; here it
  // is enough that it is a gzip member.
  ASSERT_GE(w.body().size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(w.body()[0]), 0x1f);
}

TEST_F(Instrumented, ConcurrentRequestsLoseNoCount) {
  auto proxy = metrics_.InstrumentProxy(
      [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        w.WriteHeader(std::stoi(std::string(r.headers.Get("X-Status"))));
        co_return;
      });
  asio::io_context io;
  constexpr int kPerCode = 500;
  const std::vector<std::string> codes = {"200", "201", "404",
                                          "500", "502", "504"};
  struct Call {
    http::Request r;
    http::ResponseWriter w;
  };
  // Held by pointer because the coroutines keep references to r and w: the vector moves its
  // elements as it grows, but each Call stays where it is.
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kPerCode; ++i) {
    for (const auto& code : codes) {
      calls.push_back(std::make_unique<Call>());
      calls.back()->r.headers.Set("X-Status", code);
      // Even rounds go to the proxy and odd ones to "/poll", which ignores X-Status and answers
      // 408. That makes 250 proxied requests for each of the 6 codes and 6 * 250 = 1500 polls.
      auto& handler = (i % 2 == 0) ? proxy : poll_;
      http::ResponseWriter& w = calls.back()->w;
      asio::co_spawn(io, handler(w, calls.back()->r),
                     [&w](std::exception_ptr) { w.Finish(); });
    }
  }
  std::vector<std::thread> threads;
  // All calls are queued before the threads start, so none finds the io_context without work and
  // returns at once. The four threads then update the same counters side by side.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  // The counts are final only when every thread has left io.run(), so the scrape has to wait for
  // the joins.
  for (auto& t : threads) t.join();

  auto samples = ownSamples();
  for (const auto& code : codes) {
    EXPECT_EQ(
        samples.at("tolvareny_proxied_requests_total{code=\"" + code + "\"}"),
        std::to_string(kPerCode / 2))
        << code;
  }
  EXPECT_EQ(
      samples.at("tolvaren_http_requests_total{code=\"408\",path=\"/poll\"}"),
      std::to_string(kPerCode / 2 * codes.size()));
  EXPECT_EQ(samples.at("tolvaren_http_duration_seconds_count{path=\"/poll\"}"),
            std::to_string(kPerCode / 2 * codes.size()));
}

}  // namespace
}  // namespace tolvaren
