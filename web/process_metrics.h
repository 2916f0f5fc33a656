#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren {

/// The fields of /proc/<pid>/stat that the process metrics use, raw.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t num_threads = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};

/// Reads /proc/<pid>/stat; the command name may hold spaces and parentheses.
std::optional<ProcStat> ParseProcStat(std::string_view text);

/// The soft limit of one row of /proc/<pid>/limits ("Max open files", ...);
/// "unlimited" reads as the largest 64-bit value.
std::optional<std::uint64_t> ParseSoftLimit(std::string_view limits,
                                            std::string_view row);

/// The boot time in seconds since the epoch, from the "btime" line of
/// /proc/stat.
std::optional<std::uint64_t> ParseBootTime(std::string_view proc_stat);

/// The standard process metrics of a Prometheus client, read from /proc at
/// each collection:
///   process_cpu_seconds_total         counter, user plus system CPU time
///   process_open_fds                  gauge, entries of /proc/<pid>/fd
///   process_max_fds                   gauge, soft limit "Max open files"
///   process_virtual_memory_bytes      gauge, vsize
///   process_virtual_memory_max_bytes  gauge, soft limit "Max address space"
///   process_resident_memory_bytes     gauge, rss pages times the page size
///   process_start_time_seconds        gauge, since the epoch
///   process_threads                   gauge, the relay's operating-system
///   threads
/// A figure that cannot be read is left out. The open descriptors are read
/// from the size that procfs gives the fd directory (Linux 6.2 on); where it
/// gives none they are counted, which takes milliseconds with thousands open,
/// so such a count serves for a second. The files are opened once and kept
/// open, so that the figures stay readable when every descriptor is in use.
/// Made once at start-up; Collect is safe
/// across threads.
class ProcessCollector : public prometheus::Collectable {
 public:
  /// A monotonic clock; the default reads std::chrono::steady_clock.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFdCountLifetime{1};

  /// Reads <proc_root>/<pid>/{stat,limits,fd} and <proc_root>/stat.
  explicit ProcessCollector(std::string proc_root = "/proc",
                            std::string pid = "self", Clock clock = {});

  ~ProcessCollector() override;
  ProcessCollector(const ProcessCollector&) = delete;
  ProcessCollector& operator=(const ProcessCollector&) = delete;

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::optional<double> openFds() const;

  std::string dir_;
  std::string proc_root_;
  double ticks_per_second_;
  double page_size_;
  std::optional<double> start_time_;  // fixed for the life of the process
  Clock clock_;
  // Opened once and kept: /proc/<pid>/{stat,limits,fd}, or -1.
  int stat_fd_ = -1;
  int limits_fd_ = -1;
  int fd_dir_ = -1;

  mutable std::mutex fd_count_mu_;
  // The latest count of the fd directory's entries and when it was taken.
  mutable std::optional<std::chrono::steady_clock::time_point>
      fd_counted_at_;                       // guarded by fd_count_mu_
  mutable std::optional<double> fd_count_;  // guarded by fd_count_mu_
};

}  // namespace tolvaren
