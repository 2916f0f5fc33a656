#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvaren::platform::log {

/// Writes log lines to a file descriptor from a thread of its own, so that a
/// thread that logs never waits for the descriptor (a slow reader of
/// standard error cannot stall the I/O threads), and lines that arrive
/// together go out in one write. Lines waiting are bounded: past the bound a
/// line is dropped and counted, and the count is written, as a line that
/// `report` renders, once there is room again. A line goes out within a few
/// milliseconds. Safe from any thread.
class LineWriter {
 public:
  /// Renders the line that reports `dropped` lost lines into `out`.
  using Report = std::function<void(std::string& out, std::uint64_t dropped)>;

  LineWriter(int fd, std::size_t max_pending, Report report);
  /// Writes what is still waiting, then stops.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Queues one whole line; false if it was dropped.
  bool Append(std::string_view line);
  /// Returns once every line queued before the call is written (or its write
  /// failed).
  void Flush();

 private:
  void run();

  const int fd_;
  const std::size_t max_pending_;
  const Report report_;
  std::mutex mu_;
  std::condition_variable wake_;     // the writer: lines or stop
  std::condition_variable drained_;  // Flush: a batch written
  std::string pending_;              // guarded by mu_
  std::uint64_t dropped_ = 0;        // guarded by mu_
  std::uint64_t queued_ = 0;         // batches taken; guarded by mu_
  std::uint64_t written_ = 0;        // batches written; guarded by mu_
  bool idle_ = false;       // the writer waits for a line; guarded by mu_
  bool gathering_ = false;  // it waits for the rest of a burst; guarded by mu_
  bool flush_ = false;      // a Flush waits; guarded by mu_
  bool stop_ = false;       // guarded by mu_
  std::thread thread_;
};

}  // namespace tolvaren::platform::log
