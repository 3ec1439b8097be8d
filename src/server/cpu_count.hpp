#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace glimra::server {

// Where the cgroup file system is mounted on Linux.
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// The texts of the files in which one cgroup limits the CPU time of its processes. An empty text
// stands for a file that is missing or cannot be read, which sets no limit.
struct CgroupCpuFiles {
  std::string CpuMax = {};       // v2 "cpu.max": "QUOTA PERIOD" in microseconds, or "max PERIOD".
  std::string CfsQuotaUs = {};   // v1 "cpu.cfs_quota_us": microseconds, or -1 for none.
  std::string CfsPeriodUs = {};  // v1 "cpu.cfs_period_us": microseconds.
};

// The CPUs a process may keep busy: `affinity_count` (the CPUs it may run on) limited by each
// quota in `files`, a quota of 1.5 CPUs counting as 2. Never less than 1. A text that does not
// parse, a quota of "max" or -1, or a period that is not more than zero sets no limit.
unsigned CpusWithinQuota(unsigned affinity_count, const CgroupCpuFiles& files);

// Where the process's own membership of cgroups is listed, one "ID:CONTROLLERS:PATH" a line.
inline constexpr std::string_view kCgroupMembership = "/proc/self/cgroup";

// Reads the quota files of every cgroup whose limits hold for the process: its own cgroup and each
// one above it, up to the root, as `membership` names them below `cgroup_root`. For cgroup v2 that
// is "cpu.max" in the path of the "0::PATH" line; for v1, "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" below "cpu/", in the path of the line whose controllers include "cpu". A
// membership that cannot be read or names no such line (or a path outside the namespace's root)
// stands for the root. One record for each cgroup, of each version; a file that cannot be read is
// left empty. Nothing here fails.
std::vector<CgroupCpuFiles> ReadCgroupCpuFiles(
    const std::string& cgroup_root = std::string(kCgroupRoot),
    const std::string& membership = std::string(kCgroupMembership));

// The CPUs in the calling thread's affinity mask, however many CPUs the machine has; when the mask
// cannot be read, the CPUs of the machine. Never less than 1.
unsigned CpusInAffinity();

// The CPUs the process may use: those of its affinity mask, limited by every CPU quota that
// ReadCgroupCpuFiles finds. Never less than 1; a limit that cannot be read is no limit.
unsigned UsableCpuCount(const std::string& cgroup_root = std::string(kCgroupRoot),
                        const std::string& membership = std::string(kCgroupMembership));

}  // namespace glimra::server
