#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

#include "platform/http/response_writer.h"

namespace tolvaren {

class CodeCounter;
class PathDurations;
class Exposition;
class ProcessCollector;

/// The relay's own metrics: the one process-wide registry with the
/// known-clients gauge, the request families and the wrappers that feed them,
/// the process metrics, and the "/metrics" handler that exposes them all.
/// Made once at process start, before the command line is parsed; the
/// handlers it returns keep what they use alive, so it need not outlive them.
/// Safe across threads: series are looked up once, then only updated.
///
/// Exposed besides the relay's own four families:
///   exposer_requests_total{code}  counter: finished "/metrics" requests by
///                                 status; 200, 500 and 503 from the start
///   exposer_requests_in_flight    gauge: "/metrics" requests being served
///   tolvaren_build_info{version,revision,branch,compiler}
///                                 gauge: 1, labelled with the build
///   process_*                     the process metrics of ProcessCollector,
///                                 gathered beside the registry
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  prometheus::Registry& registry() { return *registry_; }
  /// "tolvaren_proxy_clients", for the Coordinator.
  prometheus::Gauge& clients() { return *clients_; }
  /// "tolvaren_http_body_budget_refusals_total", for the server's body
  /// budget.
  prometheus::Counter& body_budget_refusals() { return *body_refusals_; }

  /// Wraps the endpoint `h` registered under `path`: the duration timer on
  /// "tolvaren_http_duration_seconds"{path} outermost, the status counter on
  /// "tolvaren_http_requests_total"{path, code} inside it. Creates the series
  /// code "200" of the path now, and "500" for "/push", "408" for "/poll".
  platform::http::Handler InstrumentPath(const std::string& path,
                                         platform::http::Handler h);

  /// Wraps the proxy handler in the status counter on
  /// "tolvareny_proxied_requests_total"{code}; no timer.
  platform::http::Handler InstrumentProxy(platform::http::Handler h);

  /// The "/metrics" handler: the exposition counter wraps the in-flight
  /// gauge, which wraps the exposition of the registry and the process metrics.
  platform::http::Handler ExpositionHandler();

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge* clients_;
  prometheus::Counter* body_refusals_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* proxied_;
  std::shared_ptr<PathDurations> durations_;
  std::shared_ptr<const ProcessCollector> process_;
  std::shared_ptr<CodeCounter> exposer_requests_;
  prometheus::Gauge* exposer_in_flight_;
  std::shared_ptr<const Exposition> exposition_;
};

}  // namespace tolvaren
