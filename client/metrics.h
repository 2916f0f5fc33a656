#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/response_writer.h"

namespace tolvaren {
class Exposition;
class ProcessCollector;
}  // namespace tolvaren

namespace tolvaren::client {

/// How a poll ended.
enum class PollOutcome { kScrape, kStopping, kError, kMalformed };
/// How a scrape ended: its page pushed (whatever its status), the target
/// failed, its time ran out, or the client would not perform it.
enum class ScrapeOutcome { kOk, kTargetError, kTimeout, kRefused };

/// The client's own metrics: its families in one registry, the process
/// metrics, and the "/metrics" handler that exposes them in the relay's
/// format. Made once by main (tests make their own) before the poll loops,
/// which keep references into it; safe across threads: every series is made
/// here, then only updated.
///
///   tolvaren_client_polls_total{outcome}         scrape, relay_stopping,
///                                                error, malformed
///   tolvaren_client_scrapes_total{outcome}       ok, target_error, timeout,
///                                                refused
///   tolvaren_client_pushes_total{outcome}        ok, error
///   tolvaren_client_scrape_duration_seconds      histogram, from taking a
///                                                scrape until its page is
///                                                read (a streamed page: until
///                                                it is pushed)
///   tolvaren_client_push_duration_seconds        histogram, one push
///   tolvaren_client_relay_connected{relay}       1 while every poll loop of
///                                                the relay reaches it
///   tolvaren_client_build_info{version,revision,branch,compiler}
///   process_*                                    as the relay's
class Metrics {
 public:
  /// `relays`: every relay's name as log lines show it (password masked).
  explicit Metrics(const std::vector<std::string>& relays);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void CountPoll(PollOutcome outcome) {
    polls_[static_cast<int>(outcome)]->Increment();
  }
  void CountScrape(ScrapeOutcome outcome, double seconds) {
    scrapes_[static_cast<int>(outcome)]->Increment();
    scrape_duration_->Observe(seconds);
  }
  void CountPush(bool ok, double seconds) {
    (ok ? pushes_ok_ : pushes_error_)->Increment();
    push_duration_->Observe(seconds);
  }
  /// The connected gauge of the `i`th relay.
  prometheus::Gauge& relay_connected(std::size_t i) {
    return *connected_.at(i);
  }

  prometheus::Registry& registry() { return *registry_; }
  /// The "/metrics" handler. The process metrics are read from then on
  /// (their files opened), so a client without a listener holds none open.
  /// Called once, at start-up.
  platform::http::Handler ExpositionHandler();

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter* polls_[4];
  prometheus::Counter* scrapes_[4];
  prometheus::Counter* pushes_ok_;
  prometheus::Counter* pushes_error_;
  prometheus::Histogram* scrape_duration_;
  prometheus::Histogram* push_duration_;
  std::vector<prometheus::Gauge*> connected_;
  std::shared_ptr<const ProcessCollector> process_;
  std::shared_ptr<const Exposition> exposition_;
};

}  // namespace tolvaren::client
