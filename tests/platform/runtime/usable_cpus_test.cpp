/*
 * Holds three steps of finding how many CPUs the process may use against known answers: turning a
 * quota text into a count, looking through a cgroup and its parents for the lowest cap, and the
 * final count for the running process. The cgroup cases read a small tree under the temp
 * directory, so the machine's own limits don't affect them.
 */
#include "platform/runtime/usable_cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvaren::platform::runtime {
namespace {

TEST(CpusOfQuota, ReadsTheQuotaRoundedUp) {
  // The count is quota over period, rounded up. In the last case 18446744073709551615 / 1000000 is
  // 18446744073709.55, so 18446744073710 is expected; adding period - 1 to the quota before
  // dividing would wrap around in 64 bits.
  const struct {
    const char* text;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // no cap
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // a CPU and a half keeps two loops busy
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000", std::nullopt},
      {"", std::nullopt},
      {"-5 100000", std::nullopt},
      {"2e5 100000", std::nullopt},
      {"18446744073709551615 1000000", 18446744073710},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpusOfQuota(c.text), c.cpus) << c.text;
  }
}

class CgroupCpuCapTest : public ::testing::Test {
 protected:
  CgroupCpuCapTest()
      : root_(std::filesystem::temp_directory_path() /
              ("cgroup-test-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_ / "system.slice/relay.service");
  }
  ~CgroupCpuCapTest() override { std::filesystem::remove_all(root_); }

  // Replaces an earlier cpu.max of the group. The stream is a temporary, so the file is closed
  // before the next Cap call reads it.
  void Write(const std::string& group, const std::string& cpu_max) {
    std::ofstream(root_ / group / "cpu.max") << cpu_max;
  }
  std::optional<std::size_t> Cap(const std::string& proc_self_cgroup) {
    return CgroupCpuCap(proc_self_cgroup, root_.string());
  }

  std::filesystem::path root_;
};

TEST_F(CgroupCpuCapTest, TheTightestGroupOnTheWayUpCaps) {
  const std::string self = "0::/system.slice/relay.service\n";
  EXPECT_EQ(Cap(self), std::nullopt);  // no cpu.max anywhere
  Write("system.slice/relay.service", "max 100000\n");
  EXPECT_EQ(Cap(self), std::nullopt);
  Write("system.slice", "300000 100000\n");
  EXPECT_EQ(Cap(self), 3u);  // a parent's cap holds for its children
  // 1.2 CPUs round up to 2, which is below the parent's 3.
  Write("system.slice/relay.service", "120000 100000\n");
  EXPECT_EQ(Cap(self), 2u);
  // Cgroup v1 lines are not read; a process without the unified line has no
  // cap from here.
  EXPECT_EQ(Cap("4:cpu,cpuacct:/system.slice\n"), std::nullopt);
  EXPECT_EQ(Cap("12:memory:/x\n0::/system.slice/relay.service"), 2u);
}

TEST_F(CgroupCpuCapTest, AContainersOwnGroupIsTheRoot) {
  Write("", "250000 100000\n");
  EXPECT_EQ(Cap("0::/\n"), 3u);
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheAffinityMask) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const std::size_t n = UsableCpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<std::size_t>(CPU_COUNT(&cpus)));
}

}  // namespace
}  // namespace tolvaren::platform::runtime
