// Hand-overs per second through one Coordinator, bytes per idle poll, and the
// time an expiry pass holds the lock.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/memory/heap_tuning.h"
#include "proxy/client_registry.h"
#include "proxy/coordinator.h"
#include "tests/proxy/clients_gauge.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvaren::Coordinator;
using tolvaren::platform::http::Request;
using tolvaren::platform::http::Response;
using tolvaren::platform::sync::CancelToken;

// The relay's known-clients gauge (made as the tests make it) and a logger.
struct Fixture {
  tolvaren::testing::ClientsGauge clients;
  prometheus::Gauge& gauge = clients.gauge;
  // Lines are encoded as in the relay, then dropped.
  tolvaren::platform::log::Logger logger{
      tolvaren::platform::log::Format::kLogfmt,
      tolvaren::platform::log::Level::kInfo, [](std::string_view) {}};
};

std::shared_ptr<Request> NewScrape(const std::string& host,
                                   std::shared_ptr<CancelToken> token) {
  auto r = std::make_shared<Request>();
  r->method = "GET";
  r->url.scheme = "http";
  r->url.host = host + ":9100";
  r->url.path = r->url.escaped_path = "/metrics";
  r->headers.Add("X-Prometheus-Scrape-Timeout-Seconds", "10");
  r->token = std::move(token);
  return r;
}

// A client: polls, pushes the answer from a task of its own, polls again.
asio::awaitable<void> Client(std::shared_ptr<Coordinator> c, std::string fqdn,
                             std::shared_ptr<CancelToken> stop) {
  auto ex = co_await asio::this_coro::executor;
  while (!stop->Done()) {
    auto request = co_await c->WaitForScrapeInstruction(fqdn, stop);
    if (!request) continue;
    auto response = std::make_shared<Response>();
    response->status_code = 200;
    response->headers.Add("Id", (*request)->headers.GetAll("Id").back());
    response->headers.Add("X-Prometheus-Scrape-Timeout-Seconds", "10");
    response->body = "up 1\n";
    asio::co_spawn(ex, c->ScrapeResult(std::move(response)), asio::detached);
  }
}

// Scrapes in a row for one client, on one thread.
void BM_HandOver(benchmark::State& state) {
  Fixture f;
  asio::io_context ctx;
  auto c = Coordinator::NewCoordinator(ctx.get_executor(), f.logger,
                                       {5min, 5min, 15s}, f.gauge);
  auto stop = CancelToken::Make();
  asio::co_spawn(ctx, Client(c, "node1", stop), asio::detached);
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto token =
              CancelToken::WithTimeout(ctx.get_executor(), nullptr, 10s);
          auto response =
              co_await c->DoScrape(token, NewScrape("node1", token));
          if (!response) std::abort();
          token->Cancel();
          done = true;
        },
        asio::detached);
    while (!done) ctx.run_one();
  }
  state.counters["handovers_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  stop->Cancel();
  ctx.stop();
}
BENCHMARK(BM_HandOver)->UseRealTime();

// Many clients and concurrent scrapes on a pool of threads, each party on a
// strand of its own as in the relay.
void BM_HandOverThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kClients = 64;
  constexpr int kBatch = 1024;
  Fixture f;
  asio::thread_pool pool(threads);
  auto c = Coordinator::NewCoordinator(pool.get_executor(), f.logger,
                                       {5min, 5min, 15s}, f.gauge);
  auto stop = CancelToken::Make();
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(asio::make_strand(pool),
                   Client(c, "node" + std::to_string(i), stop), asio::detached);
  }
  std::int64_t handovers = 0;
  for (auto _ : state) {
    std::atomic<int> left = kBatch;
    for (int n = 0; n < kBatch; ++n) {
      asio::co_spawn(
          asio::make_strand(pool),
          [&, n]() -> asio::awaitable<void> {
            auto token = CancelToken::WithTimeout(
                co_await asio::this_coro::executor, nullptr, 10s);
            auto response = co_await c->DoScrape(
                token, NewScrape("node" + std::to_string(n % kClients), token));
            if (!response) std::abort();
            token->Cancel();
            --left;
          },
          asio::detached);
    }
    while (left > 0) std::this_thread::sleep_for(50us);
    handovers += kBatch;
  }
  state.counters["handovers_per_s"] = benchmark::Counter(
      static_cast<double>(handovers), benchmark::Counter::kIsRate);
  stop->Cancel();
  pool.stop();
  pool.join();
}
BENCHMARK(BM_HandOverThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

asio::awaitable<void> Poll(std::shared_ptr<Coordinator> c, std::string fqdn,
                           std::shared_ptr<CancelToken> stop) {
  co_await c->WaitForScrapeInstruction(std::move(fqdn), std::move(stop));
}

asio::awaitable<void> Take(
    std::shared_ptr<tolvaren::platform::sync::Channel<int>> ch) {
  co_await ch->Take(nullptr);
}

// Heap bytes per waiting poll of a distinct client: the Coordinator's frame,
// the wait, the client's table entries and channel, and the frames that
// spawn it here. For scale, a bare channel take in a spawned coroutine.
void BM_IdlePollMemory(benchmark::State& state) {
  constexpr int kPolls = 100000;
  for (auto _ : state) {
    Fixture f;
    asio::io_context ctx;
    auto c = Coordinator::NewCoordinator(ctx.get_executor(), f.logger,
                                         {5min, 5min, 15s}, f.gauge);
    auto stop = CancelToken::Make();
    ctx.poll();  // the expiry timer keeps the context from stopping
    auto before = mallinfo2().uordblks;
    for (int i = 0; i < kPolls; ++i) {
      asio::co_spawn(ctx, Poll(c, "client-" + std::to_string(i), stop),
                     asio::detached);
    }
    ctx.poll();
    auto after = mallinfo2().uordblks;
    state.counters["bytes_per_poll"] =
        static_cast<double>(after - before) / kPolls;

    auto ch = std::make_shared<tolvaren::platform::sync::Channel<int>>();
    before = mallinfo2().uordblks;
    for (int i = 0; i < kPolls; ++i)
      asio::co_spawn(ctx, Take(ch), asio::detached);
    ctx.poll();
    after = mallinfo2().uordblks;
    state.counters["bytes_per_bare_take"] =
        static_cast<double>(after - before) / kPolls;

    stop->Cancel();
    ctx.poll();
    ctx.stop();
  }
}
BENCHMARK(BM_IdlePollMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One expiry pass over `range(0)` known clients, `range(1)` percent of them
// expired: the registry's own pass, from its cutoff reading of the clock to
// the last shard.
void BM_ExpiryPass(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int expired = clients * static_cast<int>(state.range(1)) / 100;
  using Clock = std::chrono::steady_clock;
  auto now = tolvaren::ClientRegistry::TimePoint(1000h);
  Fixture f;
  prometheus::Gauge& gauge = f.gauge;
  tolvaren::ClientRegistry known(5min, gauge, [&] { return now; });
  auto seen = [&](int from, int to, std::chrono::nanoseconds at) {
    now += at;
    for (int i = from; i < to; ++i) {
      known.Seen("node-" + std::to_string(i) + ".example.net");
    }
    now -= at;
  };
  // The measured pass comes 5 min 1 s after the first polls: those clients
  // have expired, the ones that polled a minute later have not.
  auto populate = [&] {
    now += 20min;
    seen(0, expired, 0min);
    seen(expired, clients, 1min);
    now += 5min + 1s;
  };
  if (expired == 0) populate();
  for (auto _ : state) {
    if (expired > 0) populate();
    const auto started = Clock::now();
    benchmark::DoNotOptimize(known.Expire());
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - started).count());
  }
  if (gauge.Value() != clients - expired) std::abort();
}

// A fixed count: most passes need the clients made known again, far longer
// than a quick pass.
BENCHMARK(BM_ExpiryPass)
    ->ArgNames({"clients", "expired_pct"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 10})
    ->Args({100000, 50})
    ->Args({10000, 100})
    ->Args({100000, 100})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

long rssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What giving the freed memory back costs after a pass that removed every
// one of `range(0)` clients, and what it gives back: the pass, then the trim,
// each timed, with the resident memory before and after the trim. The clients
// are made known from several threads, as polls on several loops would make
// them, so that their memory is spread over several heaps.
void BM_ExpiryPassThenGiveBack(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  using Clock = std::chrono::steady_clock;
  auto now = tolvaren::ClientRegistry::TimePoint(1000h);
  tolvaren::testing::ClientsGauge known_gauge;
  prometheus::Gauge& gauge = known_gauge.gauge;
  tolvaren::ClientRegistry known(5min, gauge, [&] { return now; });
  double pass_ms = 0, trim_ms = 0, before_kib = 0, after_kib = 0;
  for (auto _ : state) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < clients; i += kThreads) {
          known.Seen("node-" + std::to_string(i) + ".idle.bench.example.net");
        }
      });
    }
    for (auto& thread : threads) thread.join();
    now += 5min + 1s;
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(known.Expire());
    auto t1 = Clock::now();
    before_kib = static_cast<double>(rssKib());
    tolvaren::platform::memory::GiveBackFreeMemory();
    auto t2 = Clock::now();
    after_kib = static_cast<double>(rssKib());
    pass_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    trim_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = pass_ms / n;
  state.counters["trim_ms"] = trim_ms / n;
  state.counters["rss_before_trim_mib"] = before_kib / 1024;
  state.counters["rss_after_trim_mib"] = after_kib / 1024;
}
BENCHMARK(BM_ExpiryPassThenGiveBack)
    ->ArgNames({"clients"})
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
