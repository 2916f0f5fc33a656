#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/client/process.h"

namespace tolvaren::client::testing {

inline constexpr const char* kPrometheus = "/usr/bin/prometheus";
inline constexpr const char* kNodeExporter =
    "/usr/bin/prometheus-node-exporter";

/// A TCP port that nothing listens on at any of `addresses` just now, and
/// that no other call, in this test process or another, hands out while this
/// process runs.
unsigned short FreePort(const std::vector<std::string>& addresses = {
                            "127.0.0.1"});

/// GET http://127.0.0.1:<port><target>, bounded to five seconds; the body of
/// a 200 reply, or nothing.
std::optional<std::string> HttpGet(unsigned short port,
                                   const std::string& target);

/// One active target as Prometheus's /api/v1/targets shows it.
struct Target {
  std::string job;
  std::string instance;
  std::string health;  // "up", "down" or "unknown"
  std::string last_error;
};
using Targets = std::vector<Target>;

/// Prometheus's active targets, or nothing while it does not answer.
std::optional<Targets> ActiveTargets(unsigned short prometheus_port);
/// The targets as one line per target, for failure messages.
std::string Describe(const Targets& targets);

/// A scrape job in Prometheus's configuration that scrapes through the relay
/// at `relay_url` (no trailing "/") and discovers its clients from it, adding
/// `exporter_port` to each FQDN. `relabel` (YAML list items, indented for
/// the list) goes before the port is added, so it sees the bare FQDN.
std::string RelayJob(const std::string& job, const std::string& relay_url,
                     unsigned short exporter_port,
                     const std::string& relabel = "");
/// A whole configuration of these jobs, with the short intervals below.
std::string PrometheusConfig(const std::vector<std::string>& jobs);
inline constexpr auto kScrapeInterval = std::chrono::seconds(2);
inline constexpr auto kScrapeTimeout = std::chrono::seconds(2);
inline constexpr auto kDiscoveryRefresh = std::chrono::seconds(1);

/// The processes of one end-to-end test, each writing its output to a log
/// file in a temporary directory. Stops them in reverse order of start, each
/// by its own id, and removes the directory when it goes away; with
/// `dump_logs` set it first prints the tail of every log. Owned by one test.
class Deployment {
 public:
  Deployment();
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  /// Whether the directory exists and all the binaries are there.
  bool Ready(std::string* why) const;
  const std::filesystem::path& dir() const { return dir_; }

  Process& Start(std::vector<std::string> argv, const std::string& name);
  /// A node exporter with two small collectors on `address`:`port`.
  Process& StartNodeExporter(const std::string& address, unsigned short port);
  /// A relay on 127.0.0.1:`port`, with further flags.
  Process& StartRelay(unsigned short port, const std::string& name,
                      const std::vector<std::string>& flags = {});
  /// A client announcing `fqdn` to each relay URL (no trailing "/").
  Process& StartClient(const std::string& fqdn,
                       const std::vector<std::string>& relay_urls);
  /// A Prometheus on 127.0.0.1:`port` with this configuration.
  Process& StartPrometheus(unsigned short port, const std::string& config,
                           const std::string& name);
  /// Stops `process` on purpose (Ended leaves it out).
  void Stop(Process& process);
  /// The names of processes that ended without being stopped.
  std::vector<std::string> Ended();

  bool dump_logs = false;

 private:
  std::filesystem::path dir_;
  struct Started {
    std::string name;
    std::unique_ptr<Process> process;
    bool stopped = false;
  };
  std::vector<Started> processes_;
};

/// Polls Prometheus's targets every 250 ms until `done` holds for them, for
/// at most `limit`. Returns whether it did; `last` gets the last targets seen.
bool WaitForTargets(unsigned short prometheus_port,
                    const std::function<bool(const Targets&)>& done,
                    std::chrono::seconds limit, Targets* last = nullptr);

/// Whether a Prometheus query (URL-escaped) has a non-empty result within
/// `limit`, asked every 500 ms.
bool WaitForSeries(unsigned short prometheus_port, const std::string& query,
                   std::chrono::seconds limit);

/// Whether `targets` are exactly `instances` (in any order, each once), all
/// with health `health`.
bool TargetsAre(const Targets& targets,
                const std::vector<std::string>& instances,
                const std::string& health);

}  // namespace tolvaren::client::testing
