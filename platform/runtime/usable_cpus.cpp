/*
 * Takes the smaller of two limits, the affinity mask and the cgroup v2 quota. CgroupCpuCap walks
 * up from the process's group, and CpusOfQuota turns each cpu.max text into a count. A file that
 * cannot be opened reads as empty text, which counts as no cap.
 */
#include "platform/runtime/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/text/decimal.h"

namespace tolvaren::platform::runtime {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t AffinityCpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int n = CPU_COUNT(&cpus);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<std::size_t> CpusOfQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() &&
         (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = text::ParseDecimal(cpu_max.substr(0, space));
  const auto period = text::ParseDecimal(cpu_max.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up by the remainder, as adding to the quota first could overflow: "50000 100000" gives
  // 0 + 1 = 1.
  return static_cast<std::size_t>(*quota / *period +
                                  (*quota % *period != 0 ? 1 : 0));
}

std::optional<std::size_t> CgroupCpuCap(std::string_view proc_self_cgroup,
                                        const std::string& cgroup_root) {
  // The unified hierarchy's line is "0::/path".
  const std::string_view all = proc_self_cgroup;
  const auto line = all.starts_with("0::/") ? 0 : all.find("\n0::/");
  if (line == std::string_view::npos) return std::nullopt;
  // Skips "0::", or "\n0::" on a later line, and keeps the path's leading slash.
  std::string_view path = all.substr(line == 0 ? 3 : line + 4);
  path = path.substr(0, path.find('\n'));

  std::optional<std::size_t> cap;
  // From the process's own group up to the root: any of them may cap it.
  for (;;) {
    if (const auto cpus = CpusOfQuota(
            ReadFile(cgroup_root + std::string(path) + "/cpu.max"))) {
      cap = cap ? std::min(*cap, *cpus) : *cpus;
    }
    // "/a/b" is followed by "/a" and then by the empty path, which reads the root's own cpu.max;
    // the next pass finds no slash and ends the walk.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() <= 1) break;
    path = path.substr(0, slash);
  }
  return cap;
}

std::size_t UsableCpus() {
  const std::size_t affinity = AffinityCpus();
  const auto cap =
      CgroupCpuCap(ReadFile("/proc/self/cgroup"), "/sys/fs/cgroup");
  return std::max<std::size_t>(1, cap ? std::min(affinity, *cap) : affinity);
}

}  // namespace tolvaren::platform::runtime
