/*
 * Reports a process's CPU time, memory, threads, descriptors and start time as metric families
 * read from procfs. The constructor opens the process's files once and works out the start time;
 * Collect then rereads them through the kept descriptors and hands the text to the parsers. A
 * figure that cannot be read or parsed travels as an empty optional and its family is left out, so
 * one failure does not spoil the others. The descriptor count comes from the directory's size
 * where procfs gives it, else from a listing that is reused for a while.
 */
#include "web/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/text/decimal.h"

namespace tolvaren {

namespace {

using platform::text::ParseDecimal;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Files under /proc report no size, so they are read to the end; from the
// start each time, which makes procfs produce them anew.
std::optional<std::string> readFile(int fd) {
  // A descriptor that failed to open ends up here as -1, so callers need not test for it.
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    // pread leaves the descriptor's position alone, so collections running at once can read the
    // same kept file. The length read so far serves as the offset.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto text = readFile(fd);
  if (fd >= 0) ::close(fd);
  return text;
}

// The entries of `fd`, an open directory, read from its start.
// REQUIRES: no other thread reads `fd` meanwhile.
std::optional<double> countEntries(int fd) {
  // The last listing left the position at the end; without the rewind the next would find nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  alignas(8) char buf[8192];
  double n = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return n;
    // The buffer holds records of varying length, so each step goes by the record's own d_reclen.
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      // Skips "." and ".."; the entries of an fd directory are plain numbers.
      if (entry->d_name[0] != '.') ++n;
      at += entry->d_reclen;
    }
  }
}

// The number of open descriptors that procfs gives as the size of a
// process's fd directory, counting `fd` itself as a listing would; nothing
// before Linux 6.2, which reports 0, or off procfs.
std::optional<double> procfsFdCount(int fd) {
  struct statfs fs;
  struct stat st;
  // The filesystem is checked first because elsewhere a directory's size has nothing to do with
  // its number of entries. A size of 0 also counts as unknown, which sends openFds to the listing.
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC ||
      ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(st.st_size);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Takes the next whitespace-separated token off the front of `s`.
std::string_view nextToken(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  // Empty when only whitespace was left, which ParseProcStat takes as a missing field.
  return token;
}

void addFamily(std::vector<MetricFamily>& out, const char* name,
               const char* help, MetricType type, std::optional<double> value) {
  // No family at all rather than a 0, which would read as a real measurement.
  if (!value) return;
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  family.metric.emplace_back();
  if (type == MetricType::Counter) {
    family.metric.back().counter.value = *value;
  } else {
    family.metric.back().gauge.value = *value;
  }
  out.push_back(std::move(family));
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold ") ", so cut at the last ')'.
  auto close = text.rfind(')');
  // For "42 (a) b) S 1 ..." the last ')' is the one before " S 1 ...", whatever the name holds.
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields are counted from 1 (pid); ours end at 24 (rss).
  std::string_view tokens[25];
  // Starts at 3, the state, because pid and name are already cut off; each index thus equals the
  // field's number in the file.
  for (int field = 3; field <= 24; ++field) {
    tokens[field] = nextToken(rest);
    if (tokens[field].empty()) return std::nullopt;
  }
  auto utime = ParseDecimal(tokens[14]), stime = ParseDecimal(tokens[15]);
  auto threads = ParseDecimal(tokens[20]), start = ParseDecimal(tokens[22]);
  auto vsize = ParseDecimal(tokens[23]), rss = ParseDecimal(tokens[24]);
  // One unreadable number rejects the whole line, so callers never see a half-filled result.
  if (!utime || !stime || !threads || !start || !vsize || !rss)
    return std::nullopt;
  return ProcStat{*utime, *stime, *threads, *start, *vsize, *rss};
}

// Finds the line that starts with `row` and reads the column after it, the soft limit: "Max open
// files  1024  524288  files" gives 1024. Row names contain spaces, so they are matched as a
// prefix and not token by token.
std::optional<std::uint64_t> ParseSoftLimit(std::string_view limits,
                                            std::string_view row) {
  while (!limits.empty()) {
    auto eol = limits.find('\n');
    std::string_view line = limits.substr(0, eol);
    limits = eol == std::string_view::npos ? std::string_view()
                                           : limits.substr(eol + 1);
    // The name must end at whitespace: "Max open file" does not match the row "Max open files".
    // The size test comes before the index, which would otherwise run past a line holding just the
    // name.
    if (!line.starts_with(row) || line.size() == row.size() ||
        !isSpace(line[row.size()])) {
      continue;
    }
    line.remove_prefix(row.size());
    auto token = nextToken(line);
    // The largest value stands for no limit; Collect publishes it as about 1.8e19.
    if (token == "unlimited") return std::numeric_limits<std::uint64_t>::max();
    return ParseDecimal(token);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseBootTime(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    auto eol = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, eol);
    proc_stat = eol == std::string_view::npos ? std::string_view()
                                              : proc_stat.substr(eol + 1);
    // The prefix is 6 characters with its space, so "btime 1700000000" leaves the number, in
    // seconds since the epoch.
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      return ParseDecimal(nextToken(line));
    }
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them, so dir_ must stay declared before
// proc_root_, which moves the argument away.
ProcessCollector::ProcessCollector(std::string proc_root, std::string pid,
                                   Clock clock)
    : dir_(proc_root + "/" + pid),
      proc_root_(std::move(proc_root)),
      ticks_per_second_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<double>(::sysconf(_SC_PAGESIZE))),
      clock_(std::move(clock)) {
  // A steady clock by default, so that setting the system time neither stretches nor cuts short
  // the life of a descriptor count.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Kept open: with every descriptor in use the figures that show it can
  // still be read.
  stat_fd_ = ::open((dir_ + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  limits_fd_ = ::open((dir_ + "/limits").c_str(), O_RDONLY | O_CLOEXEC);
  fd_dir_ = ::open((dir_ + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto stat_text = readFile(stat_fd_);
  auto boot_text = readFile(proc_root_ + "/stat");
  if (!stat_text || !boot_text) return;
  auto stat = ParseProcStat(*stat_text);
  auto boot = ParseBootTime(*boot_text);
  // The start is given in ticks since boot: with a boot time of 1700000000 and 12345 ticks at 100
  // per second it is 1700000123.45. The test for a positive rate also covers sysconf's -1 on
  // failure.
  if (stat && boot && ticks_per_second_ > 0) {
    start_time_ = static_cast<double>(*boot) +
                  static_cast<double>(stat->start_ticks) / ticks_per_second_;
  }
}

ProcessCollector::~ProcessCollector() {
  for (int fd : {stat_fd_, limits_fd_, fd_dir_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<double> ProcessCollector::openFds() const {
  if (fd_dir_ < 0) return std::nullopt;
  if (auto n = procfsFdCount(fd_dir_)) return n;
  // Read before waiting for the lock: a caller that sat out another's listing compares a time from
  // before that wait, and so normally takes the fresh count instead of listing again.
  const auto now = clock_();
  // Collections that meet here wait for one listing: they share the
  // directory's read position.
  std::lock_guard lock(fd_count_mu_);
  if (!fd_counted_at_ || now - *fd_counted_at_ >= kFdCountLifetime) {
    // Stamped whether or not the listing succeeds, so a failed one is not repeated before
    // kFdCountLifetime has passed either.
    fd_counted_at_ = now;
    fd_count_ = countEntries(fd_dir_);
  }
  return fd_count_;
}

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  out.reserve(8);
  std::optional<ProcStat> stat;
  // CPU time, memory and threads all come from this one read, so they belong together.
  if (auto text = readFile(stat_fd_)) stat = ParseProcStat(*text);
  std::optional<std::uint64_t> max_fds, max_vm;
  if (auto text = readFile(limits_fd_)) {
    max_fds = ParseSoftLimit(*text, "Max open files");
    max_vm = ParseSoftLimit(*text, "Max address space");
  }
  auto asDouble = [](std::optional<std::uint64_t> v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };

  std::optional<double> cpu, vsize, rss, threads;
  if (stat) {
    if (ticks_per_second_ > 0) {
      // Ticks are added before dividing: 250 user and 50 system ticks at 100 per second give 3
      // seconds.
      cpu = static_cast<double>(stat->utime_ticks + stat->stime_ticks) /
            ticks_per_second_;
    }
    vsize = static_cast<double>(stat->vsize_bytes);
    // The resident size is counted in pages, unlike the virtual size: 1000 pages of 4096 bytes are
    // 4096000.
    rss = static_cast<double>(stat->rss_pages) * page_size_;
    threads = static_cast<double>(stat->num_threads);
  }
  addFamily(out, "process_cpu_seconds_total",
            "Total user and system CPU time spent in seconds.",
            MetricType::Counter, cpu);
  addFamily(out, "process_open_fds", "Number of open file descriptors.",
            MetricType::Gauge, openFds());
  addFamily(out, "process_max_fds", "Maximum number of open file descriptors.",
            MetricType::Gauge, asDouble(max_fds));
  addFamily(out, "process_virtual_memory_bytes",
            "Virtual memory size in bytes.", MetricType::Gauge, vsize);
  addFamily(out, "process_virtual_memory_max_bytes",
            "Maximum amount of virtual memory available in bytes.",
            MetricType::Gauge, asDouble(max_vm));
  addFamily(out, "process_resident_memory_bytes",
            "Resident memory size in bytes.", MetricType::Gauge, rss);
  addFamily(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, start_time_);
  addFamily(out, "process_threads", "Number of OS threads in the process.",
            MetricType::Gauge, threads);
  return out;
}

}  // namespace tolvaren
