#pragma once

#include <string>
#include <string_view>

namespace glimra::server {

// Where the cgroup file system is mounted on Linux.
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// The texts of the files in which a cgroup limits the CPU time of its processes. An empty text
// stands for a file that is missing or cannot be read, which sets no limit.
struct CgroupCpuFiles {
  std::string CpuMax = {};       // v2 "cpu.max": "QUOTA PERIOD" in microseconds, or "max PERIOD".
  std::string CfsQuotaUs = {};   // v1 "cpu/cpu.cfs_quota_us": microseconds, or -1 for none.
  std::string CfsPeriodUs = {};  // v1 "cpu/cpu.cfs_period_us": microseconds.
};

// The CPUs a process may keep busy: `affinity_count` (the CPUs it may run on) limited by each
// quota in `files`, a quota of 1.5 CPUs counting as 2. Never less than 1. A text that does not
// parse, a quota of "max" or -1, or a period that is not more than zero sets no limit.
unsigned CpusWithinQuota(unsigned affinity_count, const CgroupCpuFiles& files);

// Reads the quota files below `cgroup_root`: "cpu.max" for cgroup v2, and
// "cpu/cpu.cfs_quota_us" with "cpu/cpu.cfs_period_us" for v1. A file that cannot be read is left
// empty; nothing here fails.
CgroupCpuFiles ReadCgroupCpuFiles(const std::string& cgroup_root = std::string(kCgroupRoot));

// The CPUs in the calling thread's affinity mask, however many CPUs the machine has; when the mask
// cannot be read, the CPUs of the machine. Never less than 1.
unsigned CpusInAffinity();

// The CPUs the process may use: those of its affinity mask, limited by the CPU quota of the cgroup
// mounted at `cgroup_root`. Never less than 1; a limit that cannot be read is no limit.
unsigned UsableCpuCount(const std::string& cgroup_root = std::string(kCgroupRoot));

}  // namespace glimra::server
