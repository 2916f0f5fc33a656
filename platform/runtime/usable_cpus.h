#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::platform::runtime {

/// How many CPUs this process can keep busy at once: those of its affinity
/// mask (which taskset and cpusets narrow), fewer when its cgroup caps its
/// CPU time with a quota, as a container's CPU limit and systemd's
/// CPUQuota= do. At least 1. Reads files: for start-up, not an I/O thread.
std::size_t UsableCpus();

/// The CPUs that a cgroup v2 "cpu.max" text ("QUOTA PERIOD") allows, rounded
/// up: "150000 100000" is 2. None for "max PERIOD" (no cap) and for text
/// that is not of that form.
std::optional<std::size_t> CpusOfQuota(std::string_view cpu_max);

/// The tightest CPU cap on the cgroup v2 group named in `proc_self_cgroup`
/// (the text of /proc/self/cgroup) and on each group above it, read from
/// the "cpu.max" files under `cgroup_root` (/sys/fs/cgroup). None when no
/// group has a cap, or the process is in no cgroup v2 group.
std::optional<std::size_t> CgroupCpuCap(std::string_view proc_self_cgroup,
                                        const std::string& cgroup_root);

}  // namespace tolvaren::platform::runtime
