#include "server/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/file.hpp"

namespace glimra::server {
namespace {

constexpr unsigned kNoLimit = std::numeric_limits<unsigned>::max();

// `text` without the blanks around it, such as the newline the kernel ends its files with.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The whole of `text` as a decimal integer, or nothing when anything else is in it.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return number;
}

// The CPUs that `quota` microseconds of CPU time in each `period` keep busy, rounded up; no limit
// unless both are known and more than zero.
unsigned cpusOfQuota(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return kNoLimit;
  const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return cpus >= static_cast<std::int64_t>(kNoLimit) ? kNoLimit : static_cast<unsigned>(cpus);
}

// The limit of a cgroup v2 "cpu.max": "QUOTA PERIOD", where a QUOTA of "max" means none.
unsigned cpusOfCpuMax(std::string_view text) {
  text = trimmed(text);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return kNoLimit;
  return cpusOfQuota(wholeInteger(text.substr(0, space)),
                     wholeInteger(trimmed(text.substr(space + 1))));
}

// The text of the file at `path`, or nothing when it cannot be read.
std::string textOrNothing(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// The cgroups of the process: its cgroup v2 path, and its path in the v1 hierarchy of the "cpu"
// controller; "" stands for the root.
struct CgroupPaths {
  std::string Unified;
  std::string Cpu;
};

// Whether `path` names a cgroup below the root as it is mounted here: "/..." without a ".." step,
// which a cgroup outside the namespace's root would have.
bool isBelowRoot(std::string_view path) {
  return path.starts_with('/') && path.find("/..") == std::string_view::npos;
}

// The paths named by the lines "ID:CONTROLLERS:PATH" of `membership`.
CgroupPaths cgroupPathsOf(std::string_view membership) {
  CgroupPaths paths;
  while (!membership.empty()) {
    std::size_t end = membership.find('\n');
    std::string_view line = membership.substr(0, end);
    membership = end == std::string_view::npos ? std::string_view() : membership.substr(end + 1);
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (!isBelowRoot(path)) continue;
    if (path == "/") path = "";
    if (line.substr(0, first) == "0" && controllers.empty()) {
      paths.Unified = std::string(path);
      continue;
    }
    while (!controllers.empty()) {
      std::size_t comma = controllers.find(',');
      if (controllers.substr(0, comma) == "cpu") paths.Cpu = std::string(path);
      controllers =
          comma == std::string_view::npos ? std::string_view() : controllers.substr(comma + 1);
    }
  }
  return paths;
}

// `path` and each cgroup above it: "/a/b", "/a", "".
std::vector<std::string> levelsUpToRoot(std::string path) {
  std::vector<std::string> levels;
  while (true) {
    levels.push_back(path);
    if (path.empty()) return levels;
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

unsigned CpusWithinQuota(unsigned affinity_count, const CgroupCpuFiles& files) {
  unsigned count = std::max(affinity_count, 1u);
  count = std::min(count, cpusOfCpuMax(files.CpuMax));
  count = std::min(count, cpusOfQuota(wholeInteger(trimmed(files.CfsQuotaUs)),
                                      wholeInteger(trimmed(files.CfsPeriodUs))));
  return count;
}

std::vector<CgroupCpuFiles> ReadCgroupCpuFiles(const std::string& cgroup_root,
                                               const std::string& membership) {
  const CgroupPaths paths = cgroupPathsOf(textOrNothing(membership));
  std::vector<CgroupCpuFiles> found;
  for (const std::string& level : levelsUpToRoot(paths.Unified)) {
    found.push_back({.CpuMax = textOrNothing(cgroup_root + level + "/cpu.max")});
  }
  for (const std::string& level : levelsUpToRoot(paths.Cpu)) {
    const std::string directory = std::string(cgroup_root).append("/cpu").append(level);
    found.push_back({.CfsQuotaUs = textOrNothing(directory + "/cpu.cfs_quota_us"),
                     .CfsPeriodUs = textOrNothing(directory + "/cpu.cfs_period_us")});
  }
  return found;
}

unsigned CpusInAffinity() {
  // The kernel refuses a set smaller than its own mask with EINVAL, so the set doubles until the
  // mask fits; 4096 sets of CPU_SETSIZE bits cover 4 million CPUs.
  for (std::size_t sets = 1; sets <= 4096; sets *= 2) {
    std::vector<cpu_set_t> mask(sets);
    const std::size_t bytes = mask.size() * sizeof(cpu_set_t);
    if (::sched_getaffinity(0, bytes, mask.data()) == 0) {
      return static_cast<unsigned>(std::max(CPU_COUNT_S(bytes, mask.data()), 1));
    }
    if (errno != EINVAL) break;
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

unsigned UsableCpuCount(const std::string& cgroup_root, const std::string& membership) {
  unsigned count = CpusInAffinity();
  for (const CgroupCpuFiles& files : ReadCgroupCpuFiles(cgroup_root, membership)) {
    count = CpusWithinQuota(count, files);
  }
  return count;
}

}  // namespace glimra::server
