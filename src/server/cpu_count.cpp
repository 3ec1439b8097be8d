#include "server/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <string_view>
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

}  // namespace

unsigned CpusWithinQuota(unsigned affinity_count, const CgroupCpuFiles& files) {
  unsigned count = std::max(affinity_count, 1u);
  count = std::min(count, cpusOfCpuMax(files.CpuMax));
  count = std::min(count, cpusOfQuota(wholeInteger(trimmed(files.CfsQuotaUs)),
                                      wholeInteger(trimmed(files.CfsPeriodUs))));
  return count;
}

CgroupCpuFiles ReadCgroupCpuFiles(const std::string& cgroup_root) {
  return CgroupCpuFiles{
      .CpuMax = textOrNothing(cgroup_root + "/cpu.max"),
      .CfsQuotaUs = textOrNothing(cgroup_root + "/cpu/cpu.cfs_quota_us"),
      .CfsPeriodUs = textOrNothing(cgroup_root + "/cpu/cpu.cfs_period_us"),
  };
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

unsigned UsableCpuCount(const std::string& cgroup_root) {
  return CpusWithinQuota(CpusInAffinity(), ReadCgroupCpuFiles(cgroup_root));
}

}  // namespace glimra::server
