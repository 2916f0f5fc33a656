#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tolvaren::platform::log {

/// Log levels; each a bit, so a threshold is a set of admitted levels.
enum class Level : unsigned { kDebug = 1, kInfo = 2, kWarn = 4, kError = 8 };

enum class Format { kLogfmt, kJson };

/// One key or value of a log event: a text, a whole number, or null. Holds a
/// view: the text must outlive the logging call (it always does for arguments).
class Value {
 public:
  enum class Kind { kNull, kText, kInt };
  Value(std::nullptr_t) : kind_(Kind::kNull) {}
  Value(const char* text) : kind_(Kind::kText), text_(text) {}
  Value(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Value(const std::string& text) : kind_(Kind::kText), text_(text) {}
  Value(int n) : kind_(Kind::kInt), int_(n) {}
  Value(long n) : kind_(Kind::kInt), int_(n) {}
  Value(long long n) : kind_(Kind::kInt), int_(n) {}
  Value(unsigned n) : kind_(Kind::kInt), int_(n) {}
  Value(unsigned long n)
      : kind_(Kind::kInt), int_(static_cast<std::int64_t>(n)) {}
  Value(unsigned long long n)
      : kind_(Kind::kInt), int_(static_cast<std::int64_t>(n)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
};

using Fields = std::initializer_list<Value>;

/// The process's levelled key-value logger: encoder ("logfmt" or JSON) writing
/// whole lines to one sink, behind a level filter, with `level`, `ts` and
/// `caller` leading every line. Built once at start-up and shared by
/// reference; safe across threads (every line is written whole).
class Logger {
 public:
  /// Receives each finished line, newline included; called under the logger's
  /// lock.
  using Sink = std::function<void(std::string_view line)>;

  /// Writes to standard error, from a thread of its own (see LineWriter).
  /// `threshold` admits itself and every level above.
  Logger(Format format, Level threshold);
  /// Writes to `sink` (tests).
  Logger(Format format, Level threshold, Sink sink);
  ~Logger();

  /// Logs one event: alternating keys and values, `msg` first. An odd count
  /// gets "(MISSING)" as the last value. `caller` is the logging statement's
  /// place.
  void Info(Fields kv,
            std::source_location where = std::source_location::current()) const;
  void Error(Fields kv, std::source_location where =
                            std::source_location::current()) const;
  void Log(Level level, Fields kv, std::source_location where) const;

  /// Returns once every line logged before the call is written.
  void Flush() const;

  /// Whether an event at `level` would be written.
  bool Enabled(Level level) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The level names "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
/// The level of one of those names (exact, lower case).
std::optional<Level> LevelFromName(std::string_view name);
/// The set of levels (as bits) that `threshold` admits: debug 15, info 14,
/// warn 12, error 8.
unsigned AdmittedLevels(Level threshold);

/// Appends `t` as the `ts` value: UTC, YYYY-MM-DDTHH:MM:SS.mmmZ, truncated to
/// milliseconds.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

/// Formats one event exactly as the logger writes it at time `now`, newline
/// included, replacing the contents of `out`. No level filtering.
void FormatEvent(std::string& out, Format format, Level level,
                 std::chrono::system_clock::time_point now,
                 const std::source_location& where, Fields kv);

}  // namespace tolvaren::platform::log
