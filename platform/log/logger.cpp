/*
 * Turns key-value events into whole lines and hands each to one destination. An admitted event
 * goes from Log through FormatEvent, which puts level, time and caller first and picks the
 * encoder, into a per-thread buffer, and from there to the LineWriter's queue or, under a lock, to
 * the given sink. Formatting runs outside that lock, because the scratch buffers belong to the
 * calling thread.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/json_encoder.h"
#include "platform/log/line_writer.h"
#include "platform/log/logfmt_encoder.h"

namespace tolvaren::platform::log {
namespace {

// Buffers above this size are released after the event, so one huge line
// does not pin its memory on the thread for good.
constexpr std::size_t kKeepCapacity = 64 * 1024;
// Lines waiting for standard error beyond this are dropped (and counted).
constexpr std::size_t kMaxPendingBytes = 4 << 20;

// Per-thread scratch reused by every event on that thread: once warm, an
// event allocates nothing.
struct Scratch {
  std::string line;
  std::string ts;
  std::string caller;
  std::vector<Value> pairs;
};

// Log lends `line` to FormatEvent as its output while FormatEvent fills the other members of the
// same object, so `out` must not be one of those.
Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// `width` is a minimum: 7 at width 3 becomes 007, while longer numbers are kept whole.
void AppendDigits(std::string& out, long long v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = end - buf; n < width; ++n) out += '0';
  out.append(buf, end);
}

// The line that says how many lines standard error could not take.
void FormatDropped(std::string& out, Format format, std::uint64_t dropped) {
  FormatEvent(out, format, Level::kError, std::chrono::system_clock::now(),
              std::source_location::current(),
              {"msg", "Log lines dropped: standard error fell behind", "count",
               dropped});
}

}  // namespace

struct Logger::Impl {
  Format format;
  unsigned admitted;
  Sink sink;  // empty: standard error, through `writer`
  mutable std::mutex mu;
  std::unique_ptr<LineWriter> writer;
};

Logger::Logger(Format format, Level threshold)
    : Logger(format, threshold, nullptr) {}

Logger::Logger(Format format, Level threshold, Sink sink)
    : impl_(new Impl{
          format, AdmittedLevels(threshold), std::move(sink), {}, nullptr}) {
  // Either the sink or the writer is set, not both; Log and Flush choose by testing the writer.
  if (impl_->sink) return;
  impl_->writer = std::make_unique<LineWriter>(
      STDERR_FILENO, kMaxPendingBytes,
      [format](std::string& out, std::uint64_t dropped) {
        FormatDropped(out, format, dropped);
      });
}

// Defined here, where Impl is complete, as unique_ptr needs; destroying Impl ends the writer,
// which first writes the lines still waiting.
Logger::~Logger() = default;

void Logger::Info(Fields kv, std::source_location where) const {
  Log(Level::kInfo, kv, where);
}

void Logger::Error(Fields kv, std::source_location where) const {
  Log(Level::kError, kv, where);
}

void Logger::Flush() const {
  // With a sink there is nothing to wait for: Log calls it before returning.
  if (impl_->writer) impl_->writer->Flush();
}

bool Logger::Enabled(Level level) const {
  return (impl_->admitted & static_cast<unsigned>(level)) != 0;
}

void Logger::Log(Level level, Fields kv, std::source_location where) const {
  if (!Enabled(level)) return;
  Scratch& scratch = ThreadScratch();
  FormatEvent(scratch.line, impl_->format, level,
              std::chrono::system_clock::now(), where, kv);
  if (impl_->writer) {
    impl_->writer->Append(scratch.line);
  } else {
    // The mutex is not recursive, so a sink must not log through the same logger.
    std::lock_guard lock(impl_->mu);
    impl_->sink(scratch.line);
  }
  if (scratch.line.capacity() > kKeepCapacity) std::string().swap(scratch.line);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "";
}

std::optional<Level> LevelFromName(std::string_view name) {
  for (Level level :
       {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (LevelName(level) == name) return level;
  }
  return std::nullopt;
}

// For warn, 4 - 1 = 3 and ~3 & 15 = 12, the bits of warn and error.
unsigned AdmittedLevels(Level threshold) {
  // Every level bit at or above the threshold's.
  return ~(static_cast<unsigned>(threshold) - 1) & 0xFu;
}

void AppendTimestamp(std::string& out,
                     std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day below is not negative: 1.5
  // ms before the epoch becomes -2 ms, which is day -1 at 23:59:59.998.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, hms.hours().count(), 2);
  out += ':';
  AppendDigits(out, hms.minutes().count(), 2);
  out += ':';
  AppendDigits(out, hms.seconds().count(), 2);
  out += '.';
  AppendDigits(out, hms.subseconds().count(), 3);
  out += 'Z';
}

void FormatEvent(std::string& out, Format format, Level level,
                 std::chrono::system_clock::time_point now,
                 const std::source_location& where, Fields kv) {
  Scratch& scratch = ThreadScratch();
  scratch.ts.clear();
  AppendTimestamp(scratch.ts, now);
  scratch.caller.clear();
  const std::string_view file = where.file_name();
  scratch.caller += file.substr(file.rfind('/') + 1);  // npos + 1 == 0
  scratch.caller += ':';
  AppendDigits(scratch.caller, where.line(), 0);

  std::vector<Value>& pairs = scratch.pairs;
  pairs.clear();
  // These values are views into `ts` and `caller`, so both strings must be finished by now and
  // stay unchanged until the line is encoded.
  for (Value v : {Value("level"), Value(LevelName(level)), Value("ts"),
                  Value(scratch.ts), Value("caller"), Value(scratch.caller)}) {
    pairs.push_back(v);
  }
  pairs.insert(pairs.end(), kv.begin(), kv.end());
  // The six leading entries are even, so an odd total means `kv` ended on a key: three fields make
  // nine entries, and this adds the tenth.
  if (pairs.size() % 2 != 0) pairs.emplace_back("(MISSING)");

  out.clear();
  if (format == Format::kLogfmt) {
    AppendLogfmtLine(out, pairs);
  } else {
    AppendJsonLine(out, pairs);
  }
}

}  // namespace tolvaren::platform::log
