#include "server/cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace glimra::server {
namespace {

TEST(CpuCount, AffinityIsLimitedByTheQuotaRoundedUp) {
  struct Case {
    unsigned Affinity;
    CgroupCpuFiles Files;
    unsigned Expected;
  };
  const Case cases[] = {
      // cgroup v2, with the newline the kernel writes.
      {4, {.CpuMax = "max 100000\n"}, 4},
      {4, {.CpuMax = "150000 100000\n"}, 2},
      {4, {.CpuMax = "50000 100000\n"}, 1},
      {4, {.CpuMax = "100000 100000"}, 1},
      {4, {.CpuMax = "100001 100000"}, 2},
      {2, {.CpuMax = "400000 100000\n"}, 2},
      {64, {.CpuMax = "9223372036854775807 1"}, 64},
      // Text that does not parse, or a period that is not more than zero, limits nothing.
      {4, {.CpuMax = ""}, 4},
      {4, {.CpuMax = "150000"}, 4},
      {4, {.CpuMax = "150000 0"}, 4},
      {4, {.CpuMax = "-150000 100000"}, 4},
      {4, {.CpuMax = "1.5 1"}, 4},
      {4, {.CpuMax = "150000 100000 7"}, 4},
      {4, {.CpuMax = "lots 100000"}, 4},
      // cgroup v1: -1 is no quota.
      {4, {.CfsQuotaUs = "-1\n", .CfsPeriodUs = "100000\n"}, 4},
      {4, {.CfsQuotaUs = "200000\n", .CfsPeriodUs = "100000\n"}, 2},
      {4, {.CfsQuotaUs = "250000\n", .CfsPeriodUs = "100000\n"}, 3},
      {4, {.CfsQuotaUs = "200000\n", .CfsPeriodUs = ""}, 4},
      {4, {.CfsQuotaUs = "", .CfsPeriodUs = "100000\n"}, 4},
      {4, {.CfsQuotaUs = "2e5", .CfsPeriodUs = "100000"}, 4},
      // Where both versions are mounted, the smaller limit holds.
      {8, {.CpuMax = "300000 100000", .CfsQuotaUs = "500000", .CfsPeriodUs = "100000"}, 3},
      {8, {.CpuMax = "max 100000", .CfsQuotaUs = "500000", .CfsPeriodUs = "100000"}, 5},
      // Never below one, even for a mask that counted nothing.
      {0, {}, 1},
      {0, {.CpuMax = "50000 100000"}, 1},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(CpusWithinQuota(test.Affinity, test.Files), test.Expected)
        << test.Affinity << " CPUs, cpu.max \"" << test.Files.CpuMax << "\", cfs quota \""
        << test.Files.CfsQuotaUs << "\", period \"" << test.Files.CfsPeriodUs << "\"";
  }
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The quota texts of each record, as "cpu.max|quota|period".
std::vector<std::string> shown(const std::vector<CgroupCpuFiles>& records) {
  std::vector<std::string> texts;
  for (const CgroupCpuFiles& files : records) {
    texts.push_back(files.CpuMax + "|" + files.CfsQuotaUs + "|" + files.CfsPeriodUs);
  }
  return texts;
}

// A cgroup file system laid out in a temporary directory, with the membership of a process in it.
class CpuCountCgroupTree : public ::testing::Test {
 protected:
  void write(const std::string& path, const std::string& text) {
    writeFile(std::filesystem::path(root_.path()) / path, text);
  }
  std::vector<CgroupCpuFiles> read() const {
    return ReadCgroupCpuFiles(root_.path(), root_.path() + "/membership");
  }
  unsigned usable() const { return UsableCpuCount(root_.path(), root_.path() + "/membership"); }

  TempDir root_;
};

TEST_F(CpuCountCgroupTree, Version2LimitsOfTheProcessCgroupAndThoseAboveIt) {
  write("membership", "0::/system.slice/glimra.service\n");
  write("system.slice/glimra.service/cpu.max", "max 100000\n");
  write("system.slice/cpu.max", "150000 100000\n");
  // The root has no cpu.max; the v1 hierarchy is not mounted.
  EXPECT_EQ(shown(read()), (std::vector<std::string>{"max 100000\n||", "150000 100000\n||", "||",
                                                     "||"}));
  EXPECT_EQ(usable(), std::min(CpusInAffinity(), 2u));
}

TEST_F(CpuCountCgroupTree, Version1QuotaOfTheCpuController) {
  // A hybrid layout: the cpu controller on v1, an empty v2 hierarchy beside it.
  write("membership", "12:cpu,cpuacct:/docker/abc\n1:name=systemd:/other\n0::/\n");
  write("cpu/docker/abc/cpu.cfs_quota_us", "-1\n");
  write("cpu/docker/abc/cpu.cfs_period_us", "100000\n");
  write("cpu/cpu.cfs_quota_us", "200000\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(shown(read()), (std::vector<std::string>{"||", "|-1\n|100000\n", "||",
                                                     "|200000\n|100000\n"}));
  EXPECT_EQ(usable(), std::min(CpusInAffinity(), 2u));
}

TEST_F(CpuCountCgroupTree, WithoutAMembershipTheRootIsTheProcessCgroup) {
  // As in a container, whose own cgroup is the root it sees.
  write("cpu.max", "50000 100000\n");
  EXPECT_EQ(shown(read()), (std::vector<std::string>{"50000 100000\n||", "||"}));
  EXPECT_EQ(usable(), 1u);

  // A cgroup outside the root that is mounted here, or a line that is no membership, is the root.
  write("membership", "0::/../../elsewhere\n3:cpu\n");
  EXPECT_EQ(shown(read()), (std::vector<std::string>{"50000 100000\n||", "||"}));
}

TEST_F(CpuCountCgroupTree, NothingReadableIsNoLimitAndNoFailure) {
  // A directory where a file should be.
  std::filesystem::create_directories(std::filesystem::path(root_.path()) / "cpu.max");
  write("membership", "0::/gone\n");
  EXPECT_EQ(shown(read()), (std::vector<std::string>{"||", "||", "||"}));
  EXPECT_EQ(usable(), CpusInAffinity());
  EXPECT_EQ(UsableCpuCount(root_.path() + "/absent", root_.path() + "/absent"), CpusInAffinity());
}

// The count follows the affinity mask, not the machine: a thread held to one CPU counts one.
TEST(CpuCount, CountsTheCpusOfTheAffinityMask) {
  unsigned counted = 0;
  bool mask_fits = false;
  bool pinned = false;
  std::thread pinned_thread([&] {
    cpu_set_t current;
    CPU_ZERO(&current);
    // A machine of more CPUs than one set holds needs a larger set than this test makes.
    mask_fits = ::sched_getaffinity(0, sizeof(current), &current) == 0;
    if (!mask_fits) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &current)) ++first;
    if (first == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    counted = CpusInAffinity();
  });
  pinned_thread.join();
  if (!mask_fits) GTEST_SKIP() << "the affinity mask does not fit one cpu_set_t";
  ASSERT_TRUE(pinned);
  EXPECT_EQ(counted, 1u);
  EXPECT_GE(CpusInAffinity(), 1u);
}

}  // namespace
}  // namespace glimra::server
