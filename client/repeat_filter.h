#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvaren::client {

/// Keeps a line that repeats the one before it from flooding the log: the
/// first `kBurst` of a run are written, then one per `kQuiet`, which tells
/// how many were left out. Owned by one task; not safe across threads.
class RepeatFilter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int kBurst = 3;
  static constexpr auto kQuiet = std::chrono::seconds(10);

  /// Whether to write the line that `key` identifies now; `skipped` gets
  /// the number of its repeats left out since the last one written.
  bool Allow(std::string_view key, TimePoint now, int& skipped) {
    skipped = 0;
    if (key != key_) {
      key_.assign(key);
      run_ = 1;
      left_out_ = 0;
      written_ = now;
      return true;
    }
    ++run_;
    if (run_ <= kBurst || now - written_ >= kQuiet) {
      skipped = left_out_;
      left_out_ = 0;
      written_ = now;
      return true;
    }
    ++left_out_;
    return false;
  }

 private:
  std::string key_;
  int run_ = 0;
  int left_out_ = 0;
  TimePoint written_{};
};

}  // namespace tolvaren::client
