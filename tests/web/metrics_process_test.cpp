#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <vector>

#include "web/process_metrics.h"

namespace tolvaren {
namespace {

namespace fs = std::filesystem;

// A command name with spaces and parentheses, then fields 3..52.
constexpr char kStat[] =
    "4242 (tol (va) ren) S 1 4242 4242 0 -1 4194560 1200 0 0 0 "
    "250 150 0 0 20 0 7 0 123400 987654321 2048 18446744073709551615 1 1 0 0 0 "
    "0 0 "
    "4096 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

constexpr char kLimits[] =
    "Limit                     Soft Limit           Hard Limit           Units "
    "    \n"
    "Max cpu time              unlimited            unlimited            "
    "seconds   \n"
    "Max open files            1024                 1048576              files "
    "    \n"
    "Max address space         unlimited            unlimited            bytes "
    "    \n";

TEST(ProcFiles, ParseTheFieldsWeUse) {
  auto stat = ParseProcStat(kStat);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->utime_ticks, 250u);
  EXPECT_EQ(stat->stime_ticks, 150u);
  EXPECT_EQ(stat->num_threads, 7u);
  EXPECT_EQ(stat->start_ticks, 123400u);
  EXPECT_EQ(stat->vsize_bytes, 987654321u);
  EXPECT_EQ(stat->rss_pages, 2048u);

  EXPECT_FALSE(ParseProcStat("4242 (short) S 1 2 3\n"));
  EXPECT_FALSE(ParseProcStat("no parenthesis at all"));

  EXPECT_EQ(ParseSoftLimit(kLimits, "Max open files"), 1024u);
  EXPECT_EQ(ParseSoftLimit(kLimits, "Max address space"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(
      ParseSoftLimit(kLimits, "Max open"));  // rows match whole names only
  EXPECT_FALSE(ParseSoftLimit(kLimits, "Max locked memory"));

  EXPECT_EQ(
      ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"),
      1700000000u);
  EXPECT_FALSE(ParseBootTime("cpu 1\n"));
}

std::map<std::string, prometheus::MetricFamily> collect(
    const ProcessCollector& c) {
  std::map<std::string, prometheus::MetricFamily> out;
  for (auto& f : c.Collect()) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    out[f.name] = f;
  }
  return out;
}

double value(const prometheus::MetricFamily& f) {
  return f.type == prometheus::MetricType::Counter
             ? f.metric.at(0).counter.value
             : f.metric.at(0).gauge.value;
}

// A /proc of one process, "self", with five open descriptors.
fs::path makeFakeProc() {
  const fs::path root =
      fs::temp_directory_path() / ("tolvaren-proc-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "self" / "fd");
  std::ofstream(root / "self" / "stat") << kStat;
  std::ofstream(root / "self" / "limits") << kLimits;
  std::ofstream(root / "stat") << "cpu 1 2\nbtime 1700000000\n";
  for (int i = 0; i < 5; ++i)
    std::ofstream(root / "self" / "fd" / std::to_string(i));
  return root;
}

TEST(ProcessCollector, ReadsAFakeProc) {
  const fs::path root = makeFakeProc();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto got = collect(ProcessCollector(root.string()));
  std::map<std::string, double> values;
  for (const auto& [name, f] : got) values[name] = value(f);
  EXPECT_EQ(values,
            (std::map<std::string, double>{
                {"process_cpu_seconds_total", 400 / hz},
                {"process_max_fds", 1024},
                {"process_open_fds", 5},
                {"process_resident_memory_bytes", 2048 * page},
                {"process_start_time_seconds", 1700000000 + 123400 / hz},
                {"process_threads", 7},
                {"process_virtual_memory_bytes", 987654321},
                {"process_virtual_memory_max_bytes", 18446744073709551615.0},
            }));
  EXPECT_EQ(got.at("process_cpu_seconds_total").type,
            prometheus::MetricType::Counter);
  EXPECT_EQ(got.at("process_threads").type, prometheus::MetricType::Gauge);

  // Files that vanish take their figures with them, and nothing else.
  fs::remove(root / "self" / "limits");
  got = collect(ProcessCollector(root.string()));
  EXPECT_FALSE(got.contains("process_max_fds"));
  EXPECT_FALSE(got.contains("process_virtual_memory_max_bytes"));
  EXPECT_TRUE(got.contains("process_threads"));
  fs::remove_all(root);
  EXPECT_TRUE(collect(ProcessCollector(root.string())).empty());
}

// Where the kernel gives no descriptor count, a listing costs about 1 ms per
// thousand open descriptors, so one serves for a second.
TEST(ProcessCollector, CountsDescriptorsAtMostOnceASecond) {
  using namespace std::chrono_literals;
  const fs::path root = makeFakeProc();
  std::chrono::steady_clock::time_point now{};
  ProcessCollector collector(root.string(), "self", [&] { return now; });
  auto open_fds = [&] {
    return value(collect(collector).at("process_open_fds"));
  };

  EXPECT_EQ(open_fds(), 5);
  std::ofstream(root / "self" / "fd" / "5");
  now += 999ms;
  EXPECT_EQ(open_fds(), 5);
  now += 1ms;
  EXPECT_EQ(open_fds(), 6);
  fs::remove(root / "self" / "fd" / "0");
  fs::remove(root / "self" / "fd" / "1");
  EXPECT_EQ(open_fds(), 6);
  now += 5s;
  EXPECT_EQ(open_fds(), 4);
  fs::remove_all(root);
}

TEST(ProcessCollector, ReadsThisProcess) {
  const ProcessCollector collector;
  auto got = collect(collector);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_GE(value(got.at("process_open_fds")),
            3);  // stdin, stdout, stderr at least
  // Read from the kernel's count or listed, the figure is what a listing
  // shows (the collector's own open files included), less the listing's
  // own descriptor.
  const auto listed = std::distance(fs::directory_iterator("/proc/self/fd"),
                                    fs::directory_iterator());
  EXPECT_EQ(value(got.at("process_open_fds")), static_cast<double>(listed - 1));
  EXPECT_GE(value(got.at("process_max_fds")),
            value(got.at("process_open_fds")));
  EXPECT_GE(value(got.at("process_threads")), 1);
  EXPECT_GT(value(got.at("process_resident_memory_bytes")), 0);
  EXPECT_GE(value(got.at("process_virtual_memory_bytes")),
            value(got.at("process_resident_memory_bytes")));
  EXPECT_GE(value(got.at("process_cpu_seconds_total")), 0);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const double start = value(got.at("process_start_time_seconds"));
  EXPECT_LE(start, now + 2);
  EXPECT_GT(start, now - 24 * 3600);  // this test process started today
}

// With every descriptor in use, the figures that show it must still be
// there: they were read through files opened per collection, and vanished.
TEST(ProcessCollector, ReadsThisProcessWithEveryDescriptorInUse) {
  const ProcessCollector collector;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held.push_back(fd);
  }
  const int open_errno = errno;
  auto got = collect(collector);
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &was);

  EXPECT_EQ(open_errno, EMFILE);
  EXPECT_EQ(got.size(), 8u);
  ASSERT_TRUE(got.contains("process_open_fds"));
  ASSERT_TRUE(got.contains("process_max_fds"));
  EXPECT_EQ(value(got.at("process_open_fds")),
            static_cast<double>(low.rlim_cur));
  EXPECT_EQ(value(got.at("process_max_fds")),
            static_cast<double>(low.rlim_cur));
}

}  // namespace
}  // namespace tolvaren
