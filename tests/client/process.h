#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvaren::client::testing {

/// A child process for end-to-end tests, its standard output and error sent
/// to a file. Stopped by its own id when the object goes away (also when a
/// test fails). Owned by one test thread.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string log_path);
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// SIGTERM, then SIGKILL if it has not ended after five seconds; reaps it.
  void Stop();
  /// Sends `signal` and returns at once.
  void Signal(int signal);
  /// Waits up to `bound` for it to end; whether it has.
  bool WaitForExit(int bound_ms);
  /// Whether it is still running (false also when it could not be started).
  bool Running();
  /// How it ended: the exit status, 128 + signal, or -1 while running.
  int status() const { return status_; }
  /// Everything it wrote so far.
  std::string Log() const;
  const std::string& name() const { return argv_[0]; }

 private:
  std::vector<std::string> argv_;
  std::string log_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tolvaren::client::testing
