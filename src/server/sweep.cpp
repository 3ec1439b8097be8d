#include "server/sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "server/log.hpp"

namespace glimra::server {
namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The names in `directory`, sorted; false when it cannot be listed.
bool listDirectory(const std::string& directory, std::vector<std::string>& names) {
  if (directory.empty()) return false;
  std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory.c_str()));
  if (!listing) return false;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

void cleanupExpiredFiles(const std::string& directory, std::chrono::nanoseconds ttl,
                         std::chrono::system_clock::time_point now) {
  std::vector<std::string> names;
  if (!listDirectory(directory, names)) return;
  std::string prefix = directory.back() == '/' ? directory : directory + "/";
  for (const std::string& name : names) {
    std::string path = prefix + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (now - modified > ttl) {
      (void)std::remove(
          path.c_str());  // A file, a link or an empty directory; failures are ignored.
      LogLine("Expired and removed: " + name);
    }
  }
}

void StartSweepLoop(std::string directory, std::chrono::nanoseconds ttl) {
  std::thread([directory = std::move(directory), ttl] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      cleanupExpiredFiles(directory, ttl);
    }
  }).detach();
}

}  // namespace glimra::server
