// What the relay's own metrics cost: one request through the wrappers
// against the same request unwrapped, and one exposition of ~100 series.
#include <benchmark/benchmark.h>
#include <prometheus/histogram.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/metrics.h"
#include "proxy/sharded_histogram.h"
#include "web/exposition.h"
#include "web/process_metrics.h"
#include "web/text_format.h"

namespace {

namespace asio = boost::asio;
namespace http = tolvaren::platform::http;

// Does next to nothing, so the difference between the request benchmarks below is the wrapper's
// cost.
asio::awaitable<void> endpoint(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(204);
  co_return;
}

void runRequests(benchmark::State& state, const http::Handler& h) {
  asio::io_context io;
  http::Request r;
  for (auto _ : state) {
    http::ResponseWriter w;
    asio::co_spawn(io, h(w, r), asio::detached);
    // run() leaves the context stopped once its work is done, and on a stopped context it returns
    // at once. restart() clears that, so the coroutine just spawned gets executed in every
    // iteration.
    io.restart();
    io.run();
    w.Finish();
    benchmark::DoNotOptimize(w.status());
  }
}

void BM_RequestUninstrumented(benchmark::State& state) {
  runRequests(state, endpoint);
}
BENCHMARK(BM_RequestUninstrumented);

void BM_RequestInstrumentedPath(benchmark::State& state) {
  tolvaren::Metrics metrics;
  // Wrapped once, outside the timed loop, so the benchmark times the calls and not the wrapping.
  runRequests(state, metrics.InstrumentPath("/poll", endpoint));
}
BENCHMARK(BM_RequestInstrumentedPath);

void BM_RequestInstrumentedProxy(benchmark::State& state) {
  tolvaren::Metrics metrics;
  runRequests(state, metrics.InstrumentProxy(endpoint));
}
BENCHMARK(BM_RequestInstrumentedProxy);

// The relay as it stands after some traffic: four timed paths (14 lines a
// histogram), proxied requests under 40 codes, the process metrics.
struct Loaded {
  Loaded() {
    http::Request r;
    for (const char* path : {"/push", "/poll", "/clients"}) {
      handlers.push_back(metrics.InstrumentPath(path, endpoint));
    }
    // Has to go in last: handlers.back() is taken as the scrape handler below, and its own run
    // then follows the other traffic.
    handlers.push_back(
        metrics.InstrumentPath("/metrics", metrics.ExpositionHandler()));
    auto proxy = metrics.InstrumentProxy(
        [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          // The body length picks the status, so the loop below, with bodies of 200 to 239 bytes,
          // gets 40 different codes out of one handler.
          w.WriteHeader(static_cast<int>(r.body.size()));
          co_return;
        });
    asio::io_context io;
    std::vector<std::unique_ptr<http::ResponseWriter>> writers;
    for (int code = 200; code < 240; ++code) {
      r.body.assign(static_cast<std::size_t>(code), 'x');
      writers.push_back(std::make_unique<http::ResponseWriter>());
      asio::co_spawn(io, proxy(*writers.back(), r), asio::detached);
      io.run();
      io.restart();
      writers.back()->Finish();
    }
    for (auto& h : handlers) {
      writers.push_back(std::make_unique<http::ResponseWriter>());
      asio::co_spawn(io, h(*writers.back(), r), asio::detached);
      io.run();
      io.restart();
      writers.back()->Finish();
    }
    scrape = handlers.back();
  }
  // Declared before the handlers made from it, so it is destroyed after them.
  tolvaren::Metrics metrics;
  std::vector<http::Handler> handlers;
  http::Handler scrape;
};

void BM_Exposition(benchmark::State& state) {
  Loaded loaded;
  asio::io_context io;
  http::Request r;
  // The benchmark argument decides: 0 leaves the header out, 1 offers gzip.
  if (state.range(0)) r.headers.Set("Accept-Encoding", "gzip");
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::ResponseWriter w;
    asio::co_spawn(io, loaded.scrape(w, r), asio::detached);
    io.restart();
    io.run();
    bytes = w.body().size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Arg(0)->Arg(1)->ArgName("gzip");

// The encoder alone, on the same families.
void BM_EncodeText(benchmark::State& state) {
  Loaded loaded;
  // The registry belongs to `loaded`, so the shared pointer gets a deleter that does nothing, and
  // `loaded` must outlive it. Gathering once before the loop leaves just the encoding in the
  // timing.
  auto families =
      tolvaren::Gather({std::shared_ptr<const prometheus::Collectable>(
          &loaded.metrics.registry(), [](const prometheus::Collectable*) {})});
  std::size_t series = 0;
  // Counts entries, not lines: a histogram adds one here, though it prints as 14 lines.
  for (const auto& f : *families) series += f.metric.size();
  for (auto _ : state) {
    auto text = tolvaren::EncodeText(*families);
    benchmark::DoNotOptimize(text);
  }
  state.counters["series"] = static_cast<double>(series);
}
BENCHMARK(BM_EncodeText);

}  // namespace

// The parts of an exposition: collecting, and compressing the text.
void BM_CollectProcess(benchmark::State& state) {
  tolvaren::ProcessCollector collector;
  for (auto _ : state) benchmark::DoNotOptimize(collector.Collect());
}
BENCHMARK(BM_CollectProcess);

// Gathers and encodes once up front, so each iteration compresses the same text; text_bytes is the
// size before compression.
void BM_Gzip(benchmark::State& state) {
  Loaded loaded;
  auto families =
      tolvaren::Gather({std::shared_ptr<const prometheus::Collectable>(
          &loaded.metrics.registry(), [](const prometheus::Collectable*) {})});
  auto text = tolvaren::EncodeText(*families);
  for (auto _ : state) benchmark::DoNotOptimize(tolvaren::Gzip(*text));
  state.counters["text_bytes"] = static_cast<double>(text->size());
}
BENCHMARK(BM_Gzip);

// A path's duration, observed by every I/O thread: the library's histogram
// (one mutex per observation) against the relay's sharded one. Compare the
// CPU time per observation at one thread and at two.
const std::vector<double> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                     0.5,   1,    2.5,   5,    10};

void BM_ObserveLibraryHistogram(benchmark::State& state) {
  // Static, so the threads of a run share one histogram and contend for it, which a local object
  // per thread would not show. It also keeps its counts from one run to the next.
  static prometheus::Histogram histogram(kBounds);
  for (auto _ : state) histogram.Observe(0.003);
}
BENCHMARK(BM_ObserveLibraryHistogram)->Threads(1)->Threads(2);

void BM_ObserveShardedHistogram(benchmark::State& state) {
  // Same bounds and same value as above, so the histogram type is what differs; 0.003 lies below
  // the first bound, 0.005.
  static tolvaren::ShardedHistogram histogram(kBounds);
  for (auto _ : state) histogram.Observe(0.003);
}
BENCHMARK(BM_ObserveShardedHistogram)->Threads(1)->Threads(2);
