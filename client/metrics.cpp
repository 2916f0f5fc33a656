/*
 * Registers the client's metric families in one registry and keeps raw pointers to their series,
 * so that counting a poll, scrape or push is an index or a pointer and an update, with no lookup
 * by label. The constructor makes the series in one go and fills the arrays in the order of the
 * header's enumerators. The exposition and the process metrics come later, at the first call of
 * ExpositionHandler, and the handler it returns shares ownership of the exposition.
 */
#include "client/metrics.h"

#include <prometheus/family.h>

#include <boost/asio/awaitable.hpp>

#include "web/build_info.h"
#include "web/exposition.h"
#include "web/process_metrics.h"

namespace tolvaren::client {

namespace {

// A scrape may take up to its timeout, which Prometheus caps at its
// interval: a minute is a long one.
const prometheus::Histogram::BucketBoundaries& buckets() {
  // Built at first use and shared by both histograms. The bounds are seconds and must ascend: an
  // observation of 45 first counts in the bucket of 60, and one of 61 only in the +Inf bucket that
  // the library adds.
  static const prometheus::Histogram::BucketBoundaries b = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return b;
}

}  // namespace

Metrics::Metrics(const std::vector<std::string>& relays)
    : registry_(std::make_shared<prometheus::Registry>()) {
  auto& polls = prometheus::BuildCounter()
                    .Name("tolvaren_client_polls_total")
                    .Help("Polls of the relays by outcome.")
                    .Register(*registry_);
  // The order must be that of PollOutcome, because CountPoll uses the enumerator's value as the
  // index: kStopping is 1 and so counts as "relay_stopping".
  const char* poll_outcomes[] = {"scrape", "relay_stopping", "error",
                                 "malformed"};
  for (int i = 0; i < 4; ++i)
    polls_[i] = &polls.Add({{"outcome", poll_outcomes[i]}});
  auto& scrapes = prometheus::BuildCounter()
                      .Name("tolvaren_client_scrapes_total")
                      .Help("Scrapes taken from the relays by outcome.")
                      .Register(*registry_);
  // In the order of ScrapeOutcome, for the same reason. A new outcome needs a label here, a longer
  // array in the header and a higher loop bound.
  const char* scrape_outcomes[] = {"ok", "target_error", "timeout", "refused"};
  for (int i = 0; i < 4; ++i)
    scrapes_[i] = &scrapes.Add({{"outcome", scrape_outcomes[i]}});
  auto& pushes = prometheus::BuildCounter()
                     .Name("tolvaren_client_pushes_total")
                     .Help("Pushes to the relays by outcome.")
                     .Register(*registry_);
  pushes_ok_ = &pushes.Add({{"outcome", "ok"}});
  pushes_error_ = &pushes.Add({{"outcome", "error"}});
  scrape_duration_ =
      &prometheus::BuildHistogram()
           .Name("tolvaren_client_scrape_duration_seconds")
           .Help(
               "Time from taking a scrape until its page was read (for a "
               "streamed page, until it was pushed).")
           .Register(*registry_)
           .Add({}, buckets());
  push_duration_ = &prometheus::BuildHistogram()
                        .Name("tolvaren_client_push_duration_seconds")
                        .Help("Time taken by a push to a relay.")
                        .Register(*registry_)
                        .Add({}, buckets());
  auto& connected =
      prometheus::BuildGauge()
          .Name("tolvaren_client_relay_connected")
          .Help(
              "Whether every poll loop of the relay reaches it (1) or not "
              "(0).")
          .Register(*registry_);
  // Position i here is relay i of the argument, which is how relay_connected finds it. A gauge
  // starts at 0, so a relay shows as not connected until something sets it.
  for (const std::string& relay : relays)
    connected_.push_back(&connected.Add({{"relay", relay}}));
  web::RegisterBuildInfo(*registry_, "tolvaren_client_build_info",
                         "tolvaren-client");
}

Metrics::~Metrics() = default;

namespace {

// A free coroutine, so that the frame owns what it uses rather than pointing
// into the handler that made it.
boost::asio::awaitable<void> expose(std::shared_ptr<const Exposition> e,
                                    platform::http::ResponseWriter& w,
                                    platform::http::Request& r) {
  // Runs only once the coroutine is resumed, not when it is called, so `w` and `r` must live until
  // it ends.
  e->Serve(w, r);
  co_return;
}

}  // namespace

platform::http::Handler Metrics::ExpositionHandler() {
  // A second call would reuse the collector and the exposition already made.
  if (!exposition_) {
    process_ = std::make_shared<ProcessCollector>();
    exposition_ = std::make_shared<Exposition>(
        std::vector<std::shared_ptr<const prometheus::Collectable>>{registry_,
                                                                    process_});
  }
  // Captures the shared pointer rather than `this`, so the handler keeps the exposition alive by
  // itself.
  return
      [e = exposition_](platform::http::ResponseWriter& w,
                        platform::http::Request& r) { return expose(e, w, r); };
}

}  // namespace tolvaren::client
