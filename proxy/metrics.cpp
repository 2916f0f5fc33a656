#include "proxy/metrics.h"

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxy/sharded_histogram.h"
#include "web/build_info.h"
#include "web/exposition.h"
#include "web/process_metrics.h"

namespace tolvaren {

namespace http = platform::http;
using boost::asio::awaitable;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Labels;

namespace {

const std::vector<double>& defaultBuckets() {
  static const std::vector<double> buckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

}  // namespace

/// The series of one counter family by status code, with the other labels
/// fixed. Each code's series is looked up in the family once, on first use,
/// and kept in a lock-free slot; later requests only increment it. Shared by
/// the handlers that count into it; safe across threads.
class CodeCounter {
 public:
  CodeCounter(std::shared_ptr<prometheus::Registry> registry,
              Family<Counter>& family, Labels fixed)
      : registry_(std::move(registry)),
        family_(family),
        fixed_(std::move(fixed)) {}

  /// The series for a reply's status; 0 (nothing written) counts as 200.
  Counter& For(int status) {
    if (status == 0) status = 200;
    // Codes come from the handlers, and the proxied ones from clients, which
    // send three-digit codes; anything else is looked up each time.
    if (status < kFirst || status > kLast) return add(status);
    std::atomic<Counter*>& slot =
        series_[static_cast<std::size_t>(status - kFirst)];
    Counter* counter = slot.load(std::memory_order_acquire);
    if (counter == nullptr) {
      // Racing first uses get the same series from the family.
      counter = &add(status);
      slot.store(counter, std::memory_order_release);
    }
    return *counter;
  }

 private:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 999;

  Counter& add(int status) {
    Labels labels = fixed_;
    labels.emplace("code", std::to_string(status));
    return family_.Add(labels);
  }

  std::shared_ptr<prometheus::Registry> registry_;  // owns family_
  Family<Counter>& family_;
  const Labels fixed_;
  std::array<std::atomic<Counter*>, kLast - kFirst + 1> series_{};
};

/// "tolvaren_http_duration_seconds": one histogram per timed path, observed
/// by every I/O thread without a lock.
class PathDurations final : public prometheus::Collectable {
 public:
  /// The histogram of `path`, made on the first call for it.
  ShardedHistogram& For(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto& [known, histogram] : paths_) {
      if (known == path) return *histogram;
    }
    paths_.emplace_back(path,
                        std::make_unique<ShardedHistogram>(defaultBuckets()));
    return *paths_.back().second;
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "tolvaren_http_duration_seconds";
    family.help = "Time taken by path";
    family.type = prometheus::MetricType::Histogram;
    std::lock_guard lock(mu_);
    for (const auto& [path, histogram] : paths_) {
      // A path's series appears with its first observation.
      auto collected = histogram->Collect();
      if (!collected) continue;
      prometheus::ClientMetric metric;
      metric.label.push_back({"path", path});
      metric.histogram = std::move(*collected);
      family.metric.push_back(std::move(metric));
    }
    return {std::move(family)};
  }

 private:
  mutable std::mutex mu_;  // guards the list, not the observations
  std::vector<std::pair<std::string, std::unique_ptr<ShardedHistogram>>> paths_;
};

namespace {

// One table endpoint with its path's counter and histogram.
struct PathInstrument {
  http::Handler inner;
  std::shared_ptr<CodeCounter> requests;
  std::shared_ptr<const PathDurations> durations;  // owns duration
  ShardedHistogram& duration;
};

// Counted (by status) and timed once the endpoint has finished: the count is
// taken before the duration is observed.
void timeAndCount(PathInstrument& p, http::ResponseWriter& w) {
  w.OnFinish([p = &p, start = std::chrono::steady_clock::now()](
                 const http::ResponseWriter& w) {
    p->requests->For(w.status()).Increment();
    p->duration.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
  });
}

struct CountedHandler {
  http::Handler inner;
  std::shared_ptr<CodeCounter> codes;
};

struct ExpositionInstrument {
  std::shared_ptr<const Exposition> exposition;
  std::shared_ptr<CodeCounter> requests;
  std::shared_ptr<prometheus::Registry> registry;  // owns in_flight
  prometheus::Gauge& in_flight;
};

awaitable<void> expose(std::shared_ptr<ExpositionInstrument> e,
                       http::ResponseWriter& w, http::Request& r) {
  e->in_flight.Increment();
  e->exposition->Serve(w, r);
  e->in_flight.Decrement();
  e->requests->For(w.status()).Increment();
  co_return;
}

}  // namespace

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  clients_ = &prometheus::BuildGauge()
                  .Name("tolvaren_proxy_clients")
                  .Help("Number of known tolvaren clients.")
                  .Register(*registry_)
                  .Add({});
  body_refusals_ =
      &prometheus::BuildCounter()
           .Name("tolvaren_http_body_budget_refusals_total")
           .Help(
               "Requests refused with 503 because their bodies would have "
               "exceeded --web.body-budget.")
           .Register(*registry_)
           .Add({});
  requests_ = &prometheus::BuildCounter()
                   .Name("tolvaren_http_requests_total")
                   .Help("Number of http api requests.")
                   .Register(*registry_);
  proxied_ = &prometheus::BuildCounter()
                  .Name("tolvareny_proxied_requests_total")
                  .Help("Number of http proxy requests.")
                  .Register(*registry_);
  durations_ = std::make_shared<PathDurations>();
  process_ = std::make_shared<ProcessCollector>();
  web::RegisterBuildInfo(*registry_, "tolvaren_build_info", "tolvaren-proxy");

  auto& exposer_requests =
      prometheus::BuildCounter()
          .Name("exposer_requests_total")
          .Help("Total number of scrapes by HTTP status code.")
          .Register(*registry_);
  exposer_requests_ =
      std::make_shared<CodeCounter>(registry_, exposer_requests, Labels{});
  for (int code : {200, 500, 503}) exposer_requests_->For(code);
  exposer_in_flight_ = &prometheus::BuildGauge()
                            .Name("exposer_requests_in_flight")
                            .Help("Current number of scrapes being served.")
                            .Register(*registry_)
                            .Add({});
  exposition_ = std::make_shared<Exposition>(
      std::vector<std::shared_ptr<const prometheus::Collectable>>{
          registry_, durations_, process_});
}

Metrics::~Metrics() = default;

http::Handler Metrics::InstrumentPath(const std::string& path,
                                      http::Handler h) {
  auto requests = std::make_shared<CodeCounter>(registry_, *requests_,
                                                Labels{{"path", path}});
  auto p = std::make_shared<PathInstrument>(std::move(h), requests, durations_,
                                            durations_->For(path));
  requests->For(200);
  if (path == "/push") requests->For(500);
  if (path == "/poll") requests->For(408);
  // The wrappers observe the reply instead of awaiting the endpoint: they
  // add no coroutine frame to a waiting poll. The observers point into what
  // the returned handler owns, and run while a request of it is served.
  return [p](http::ResponseWriter& w, http::Request& r) {
    timeAndCount(*p, w);
    return p->inner(w, r);
  };
}

http::Handler Metrics::InstrumentProxy(http::Handler h) {
  auto c = std::make_shared<CountedHandler>(
      std::move(h),
      std::make_shared<CodeCounter>(registry_, *proxied_, Labels{}));
  return [c](http::ResponseWriter& w, http::Request& r) {
    w.OnFinish([c = c.get()](const http::ResponseWriter& w) {
      c->codes->For(w.status()).Increment();
    });
    return c->inner(w, r);
  };
}

http::Handler Metrics::ExpositionHandler() {
  auto e = std::make_shared<ExpositionInstrument>(
      exposition_, exposer_requests_, registry_, *exposer_in_flight_);
  return [e](http::ResponseWriter& w, http::Request& r) {
    return expose(e, w, r);
  };
}

}  // namespace tolvaren
