/*
 * Checks log output from the timestamp and line formatting up to whole Logger objects. The
 * formatting tests render one event at a fixed instant, so a line can be compared in full or
 * searched for fragments. Most of the Logger tests pass in a sink that collects lines, and then
 * examine the caller, the time, the level filter or the effect of concurrent calls. The last one
 * gives no sink and catches descriptor 2 in a pipe instead.
 */
#include "platform/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren::platform::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2024-03-01T12:34:56Z, a whole second.
const std::chrono::system_clock::time_point kWholeSecond =
    sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 34min + 56s;

std::string Caller(const std::source_location& where) {
  return "logger_test.cpp:" + std::to_string(where.line());
}

// As a default argument, where is taken at the line that calls Render, so a test that compares the
// caller passes its own.
std::string Render(
    Format format, Level level, Fields kv,
    std::chrono::system_clock::time_point t = kWholeSecond,
    std::source_location where = std::source_location::current()) {
  // Old text in out exposes a FormatEvent that appends instead of replacing.
  std::string out = "garbage that must go";
  FormatEvent(out, format, level, t, where, kv);
  return out;
}

// Formats {"msg", "m", "k", value} in logfmt and returns what follows "k=".
std::string LogfmtValue(Value value) {
  const std::string line =
      Render(Format::kLogfmt, Level::kInfo, {"msg", "m", "k", value});
  // Here at is the space before k, so the value starts 3 further on. If the line ends in " k=42"
  // and a newline, 6 characters remain from at, and 6 - 4 = 2 is the length of 42.
  const std::size_t at = line.find(" k=");
  return line.substr(at + 3, line.size() - at - 4);  // without the newline
}

TEST(TimestampTest, UtcMillisecondsTruncated) {
  // The last case tells rounding down from rounding toward zero: one microsecond before the epoch
  // must give .999 of the last second of 1969, not the epoch itself.
  const struct {
    std::chrono::system_clock::time_point t;
    std::string want;
  } cases[] = {
      {kWholeSecond, "2024-03-01T12:34:56.000Z"},
      {kWholeSecond + 999999us, "2024-03-01T12:34:56.999Z"},
      {kWholeSecond + 1ms + 999ns, "2024-03-01T12:34:56.001Z"},
      {kWholeSecond + 11h + 25min + 3s + 120ms, "2024-03-01T23:59:59.120Z"},
      {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {std::chrono::system_clock::time_point{} - 1us,
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTimestamp(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatEventTest, LogfmtLine) {
  const auto where = std::source_location::current();
  EXPECT_EQ(
      Render(Format::kLogfmt, Level::kInfo,
             {"msg", "Listening", "address", ":8080"}, kWholeSecond, where),
      "level=info ts=2024-03-01T12:34:56.000Z caller=" + Caller(where) +
          " msg=Listening address=:8080\n");
  EXPECT_EQ(
      Render(Format::kLogfmt, Level::kError,
             {"msg", "Listening failed", "err", "bind: address already in use"},
             kWholeSecond + 7ms, where),
      "level=error ts=2024-03-01T12:34:56.007Z caller=" + Caller(where) +
          " msg=\"Listening failed\" err=\"bind: address already in use\"\n");
}

TEST(FormatEventTest, JsonLineSortsMembers) {
  const auto where = std::source_location::current();
  EXPECT_EQ(
      Render(Format::kJson, Level::kInfo,
             {"msg", "Listening", "address", ":8080"}, kWholeSecond, where),
      R"({"address":":8080","caller":")" + Caller(where) +
          R"(","level":"info","msg":"Listening","ts":"2024-03-01T12:34:56.000Z"})"
          "\n");
}

TEST(FormatEventTest, JsonValuesAndEscaping) {
  const std::string line =
      Render(Format::kJson, Level::kInfo,
             {"msg", "Responded to /clients", "client_count", 3, "neg", -42,
              "none", nullptr, "fqdn", "a<b>&\"c\"\n\xff", "msg", "last wins",
              "B", "upper sorts first"});
  EXPECT_EQ(line.substr(0, line.find("\"caller\"")),
            R"({"B":"upper sorts first",)");
  EXPECT_NE(line.find(R"("client_count":3,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("fqdn":"a\u003cb\u003e\u0026\"c\"\n\ufffd",)"),
            std::string::npos)
      << line;
  // A repeated key leaves one member, with the later value; the first msg must be gone altogether.
  EXPECT_NE(line.find(R"("msg":"last wins","neg":-42,"none":null,"ts":)"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("Responded"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// Quotes appear where a bare value could be misread: with a space, an equals sign, a quote, a
// control character below 0x20, or the text null, which stands for nullptr when bare. A backslash
// alone causes no quoting and is doubled only inside quotes.
TEST(FormatEventTest, LogfmtValues) {
  // Invalid UTF-8 is replaced byte by byte, so the cut-off sequence e2 82 gives two replacement
  // characters. Some literals are split because a hex escape would otherwise swallow the following
  // b as another digit.
  const struct {
    Value value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {":8080", ":8080"},
      {"", ""},
      {"null", "\"null\""},
      {nullptr, "null"},
      {42, "42"},
      {-7, "-7"},
      {1234567890123ull, "1234567890123"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"back\\ slash", R"("back\\ slash")"},
      {"tab\there", R"("tab\there")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {"\x01", R"("\u0001")"},
      {"\x7f", "\x7f"},
      {"h\u00e9llo", "h\u00e9llo"},
      {"bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"a\xe2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\uFFFD", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogfmtValue(c.value), c.want) << c.want;
  }
}

TEST(FormatEventTest, LogfmtKeysLoseSpecialCharacters) {
  // Spaces, equals signs, quotes, newlines, tabs, the invalid byte and U+FFFD vanish from keys
  // with nothing in their place, which turns the second key into mykeyx. An integer key is written
  // as its digits.
  const std::string line = Render(Format::kLogfmt, Level::kInfo,
                                  {"msg", "m", "my key=\"x\"\n\t", 1,
                                   "bad\xff"
                                   "key\uFFFD",
                                   2, 7, "int key"});
  EXPECT_NE(line.find(" msg=m mykeyx=1 badkey=2 7=\"int key\"\n"),
            std::string::npos)
      << line;
}

TEST(FormatEventTest, OddCountGetsMissing) {
  EXPECT_TRUE(Render(Format::kLogfmt, Level::kInfo, {"msg", "m", "dangling"})
                  .ends_with(" msg=m dangling=(MISSING)\n"));
  EXPECT_TRUE(Render(Format::kLogfmt, Level::kInfo, {"msg"})
                  .ends_with(" msg=(MISSING)\n"));
  // The raw string needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_NE(Render(Format::kJson, Level::kInfo, {"msg", "m", "dangling"})
                .find(R"j("dangling":"(MISSING)")j"),
            std::string::npos);
}

TEST(LevelTest, NamesAndThresholds) {
  // The admitted masks have one bit per level, debug lowest: info admits 2 + 4 + 8 = 14,
  // everything but debug's 1.
  const struct {
    Level level;
    std::string_view name;
    unsigned admitted;
  } cases[] = {
      {Level::kDebug, "debug", 15},
      {Level::kInfo, "info", 14},
      {Level::kWarn, "warn", 12},
      {Level::kError, "error", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelFromName(c.name), c.level);
    EXPECT_EQ(AdmittedLevels(c.level), c.admitted) << c.name;
  }
  EXPECT_EQ(LevelFromName("INFO"), std::nullopt);
  EXPECT_EQ(LevelFromName(""), std::nullopt);
}

// Collects the lines a logger hands to its sink.
struct Lines {
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, which must therefore outlive the logger;
  // the tests declare it first. Each view is copied into a string of its own.
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(LoggerTest, CallerIsTheLoggingStatement) {
  Lines out;
  Logger logger(Format::kLogfmt, Level::kInfo, out.sink());
  // Must stay directly above the logging call, whose line number it predicts.
  const int line = __LINE__ + 1;
  logger.Info({"msg", "here"});
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string& got = out.lines[0];
  EXPECT_TRUE(got.starts_with("level=info ts=")) << got;
  EXPECT_NE(got.find(" caller=logger_test.cpp:" + std::to_string(line) +
                     " msg=here\n"),
            std::string::npos)
      << got;
}

TEST(LoggerTest, TimestampIsNow) {
  Lines out;
  Logger logger(Format::kJson, Level::kInfo, out.sink());
  const auto before =
      std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  logger.Info({"msg", "m"});
  const auto after = std::chrono::system_clock::now();
  std::string lo, hi;
  AppendTimestamp(lo, before);
  AppendTimestamp(hi, after);
  ASSERT_EQ(out.lines.size(), 1u);
  const std::size_t at = out.lines[0].find("\"ts\":\"") + 6;
  const std::string ts = out.lines[0].substr(at, 24);
  // Fixed-width fields from year down to millisecond make text order the same as time order, so
  // the strings can be compared directly.
  EXPECT_LE(lo, ts);
  EXPECT_LE(ts, hi);
}

TEST(LoggerTest, LevelFilter) {
  const struct {
    Level threshold;
    std::vector<std::string> want;  // msg values written, in order
  } cases[] = {
      {Level::kDebug,
       {"debugged", "Listening", "warned", "\"Listening failed\""}},
      {Level::kInfo, {"Listening", "warned", "\"Listening failed\""}},
      {Level::kWarn, {"warned", "\"Listening failed\""}},
      {Level::kError, {"\"Listening failed\""}},
  };
  for (const auto& c : cases) {
    Lines out;
    Logger logger(Format::kLogfmt, c.threshold, out.sink());
    logger.Log(Level::kDebug, {"msg", "debugged"},
               std::source_location::current());
    logger.Info({"msg", "Listening"});
    logger.Log(Level::kWarn, {"msg", "warned"},
               std::source_location::current());
    logger.Error({"msg", "Listening failed"});
    std::vector<std::string> got;
    for (const auto& line : out.lines) {
      const std::size_t at = line.find(" msg=") + 5;
      got.push_back(line.substr(at, line.size() - at - 1));
    }
    EXPECT_EQ(got, c.want) << LevelName(c.threshold);
    // Info is enabled for the thresholds debug and info alone, whose lists have 4 and 3 entries.
    EXPECT_EQ(logger.Enabled(Level::kInfo), c.want.size() >= 3);
  }
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  Logger logger(Format::kLogfmt, Level::kInfo, [&](std::string_view line) {
    // fetch_add returns the count before it, so anything but 0 means another thread is inside the
    // sink. The vector has no lock of its own and relies on the logger making these calls one at a
    // time.
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(line);
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4, kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string big(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEvents; ++i) logger.Info({"msg", big, "i", i});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : lines) {
    const std::size_t at = line.find(" msg=") + 5;
    // The run of one letter must be exactly 300 long and stop at the space before i; a piece of
    // another thread's line would break it.
    ASSERT_EQ(line.find_first_not_of(line[at], at), at + 300) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// The default sink: one whole line on file descriptor 2.
TEST(LoggerTest, WritesToStandardError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
  {
    Logger logger(Format::kLogfmt, Level::kInfo);
    logger.Info({"msg", "to stderr", "n", 1});
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  // The loop ends at end of file, which needs every write end closed: descriptor 2 was one too,
  // until dup2 put the saved one back.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, n);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(got.starts_with("level=info ts=")) << got;
  EXPECT_TRUE(got.ends_with(" msg=\"to stderr\" n=1\n")) << got;
}

}  // namespace
}  // namespace tolvaren::platform::log
