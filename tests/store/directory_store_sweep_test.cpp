#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/directory_store.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

class SweepTest : public ::testing::Test {
 protected:
  // Creates a file whose modification time lies `age` before now.
  std::string makeFile(const std::string& name, std::chrono::seconds age) {
    std::string path = directory_.path() + "/" + name;
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  // One sweep of `directory` as of now.
  static void sweep(const std::string& directory, std::chrono::nanoseconds ttl) {
    DirectoryStore(directory).Sweep(ttl, std::chrono::system_clock::now());
  }

  TempDir directory_;
};

TEST_F(SweepTest, RemovesOnlyEntriesOlderThanTheRetention) {
  std::string old_item = makeFile("old", hours(25));
  std::string young_item = makeFile("young", hours(23));
  std::string in_flight = makeFile(".upload-abc", hours(30));
  testing::internal::CaptureStderr();
  sweep(directory_.path(), hours(24));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(old_item));
  EXPECT_FALSE(fs::exists(in_flight));
  EXPECT_TRUE(fs::exists(young_item));
  // Entries are visited in order of name.
  std::size_t first = log.find("Expired and removed: .upload-abc\n");
  std::size_t second = log.find("Expired and removed: old\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(log.find("young"), std::string::npos);
}

TEST_F(SweepTest, ZeroAndNegativeRetentionReachPastAndNearFuture) {
  std::string past = makeFile("past", std::chrono::seconds(2));
  std::string future = makeFile("future", -minutes(30));
  std::string far_future = makeFile("far", -hours(2));
  testing::internal::CaptureStderr();
  sweep(directory_.path(), std::chrono::nanoseconds(0));
  EXPECT_FALSE(fs::exists(past));
  EXPECT_TRUE(fs::exists(future));
  sweep(directory_.path(), -hours(1));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(future));
  EXPECT_TRUE(fs::exists(far_future));
}

TEST_F(SweepTest, AgesLinksThemselvesAndLogsUnremovableDirectories) {
  std::string target = makeFile("target", hours(0));
  std::string link = directory_.path() + "/link";
  fs::create_symlink(target, link);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  std::string full = directory_.path() + "/full";
  fs::create_directory(full);
  std::ofstream(full + "/inside") << "x";
  fs::last_write_time(full, fs::file_time_type::clock::now() - hours(48));

  testing::internal::CaptureStderr();
  sweep(directory_.path(), hours(24));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(full));
  EXPECT_NE(log.find("Expired and removed: full\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Expired and removed: link\n"), std::string::npos) << log;
}

TEST_F(SweepTest, UnlistableDirectoryIsANoOp) {
  testing::internal::CaptureStderr();
  sweep(directory_.path() + "/missing", std::chrono::nanoseconds(0));
  sweep("", std::chrono::nanoseconds(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace glimra::store
