#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "store/item_id.hpp"
#include "test_support/daemon.hpp"

namespace glimra::server {
namespace {

// The daemon runs its sweep loop every "sweep_interval": an item older than the retention leaves
// the storage directory at the next sweep, which says so in the log. The wait is far longer than
// the interval, so only a daemon that never sweeps (or sweeps hourly) fails it.
TEST(SweepLoop, DaemonSweepsTheStorageDirectoryEveryInterval) {
  TestDaemon daemon(R"("max_file_size": 100, "retention": "1s", "sweep_interval": "200ms")");
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  std::string id = HttpRequest(daemon.Port(), "POST", "/upload", "sealed").Body;
  ASSERT_TRUE(store::IsItemId(id)) << id;
  std::filesystem::path item = daemon.StoragePath() + "/" + id;
  ASSERT_TRUE(std::filesystem::exists(item));
  std::filesystem::last_write_time(
      item, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  EXPECT_TRUE(daemon.WaitForLog("Expired and removed: " + id + "\n", std::chrono::seconds(20)))
      << daemon.Log();
  EXPECT_FALSE(std::filesystem::exists(item));
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + id).Status, 404);
}

}  // namespace
}  // namespace glimra::server
