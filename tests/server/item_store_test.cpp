/*
 * Runs an item store against temporary directories on the real file system and checks what it
 * leaves on disk as well as what it returns. An item is stored under a fresh id, lies in the
 * directory as one file of that name, and is gone after the first successful take. The failure
 * tests set up the directory so that an open or a read must fail, then check the kind of error and
 * that nothing was lost or left over.
 */
#include "server/item_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace glimra::server {
namespace {

namespace fs = std::filesystem;

// The order of the names is whatever the directory iteration gives, so the tests compare the
// result only with an empty list or a list of one.
std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ItemStore, RecognisesItemIdForm) {
  // The path, the ".upload-" name and the misplaced dashes are all 36 characters long, so a check
  // of the length alone would let them through.
  const std::pair<const char*, bool> cases[] = {
      {"0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0F8A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B", false},  // upper case
      {"0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2", false},   // 35 characters
      {"0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2bb", false},
      {"0f8a1b2c3d4e-4f50-8a6b-7c8d9e0f1a2b-", false},  // dashes misplaced
      {"0f8a1b2g-3d4e-4f50-8a6b-7c8d9e0f1a2b", false},
      {"../../../../../../../../etc/passwd00", false},
      {".upload-0f8a1b2c3d4e4f508a6b7c8d9e0f", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsItemId(text), valid) << text;
}

TEST(ItemStore, NewIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = NewItemId();
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(IsItemId(id.value())) << id.value();
    // Groups of 8 and 4 digits with their dashes put the version digit at 8+1+4+1 = 14; the
    // variant digit follows five places later, at 19.
    EXPECT_EQ(id.value()[14], '4');
    EXPECT_NE(std::string("89ab").find(id.value()[19]), std::string::npos) << id.value();
    seen.insert(id.value());
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ItemStore, StoresUnderIdAndTakesExactlyOnce) {
  TempDir directory;
  ItemStore store(directory.path());
  // The explicit length keeps the NUL and what follows it; without it the string would end after
  // "line\n", at 5 bytes instead of 12.
  std::string body("line\n\0binary", 12);
  Result<std::string> id = store.Store(body);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{id.value()});
  EXPECT_EQ(fs::status(store.PathOf(id.value())).permissions() & fs::perms::owner_write,
            fs::perms::owner_write);

  Result<std::string> taken = store.Take(id.value());
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), body);
  EXPECT_TRUE(entriesOf(directory.path()).empty());

  Result<std::string> again = store.Take(id.value());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Kind, ErrorKind::kNotFound);
}

TEST(ItemStore, ConcurrentTakesOfOneIdYieldOneWinner) {
  TempDir directory;
  ItemStore store(directory.path());
  for (int round = 0; round < 20; ++round) {
    Result<std::string> id = store.Store("secret");
    ASSERT_TRUE(id.ok());
    std::atomic<int> winners{0};
    std::atomic<int> not_found{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 20; ++i) {
      takers.emplace_back([&] {
        Result<std::string> taken = store.Take(id.value());
        if (taken.ok() && taken.value() == "secret") ++winners;
        if (!taken.ok() && taken.error().Kind == ErrorKind::kNotFound) ++not_found;
      });
    }
    // The lambdas hold references to this round's id and counters, so the threads must end before
    // the round does and before the counts are read.
    for (std::thread& taker : takers) taker.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(not_found.load(), 19);
  }
  EXPECT_TRUE(entriesOf(directory.path()).empty());
}

TEST(ItemStore, UnreadableItemIsLeftInPlace) {
  TempDir directory;
  ItemStore store(directory.path());
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  // A directory in the item's place exists but cannot be read as a file, which gives kIo rather
  // than kNotFound. The file inside it also keeps a plain rmdir from removing it.
  fs::create_directory(store.PathOf(id));
  std::ofstream(store.PathOf(id) + "/inside") << "x";
  Result<std::string> taken = store.Take(id);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Kind, ErrorKind::kIo);
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{id});
}

TEST(ItemStore, FailedStoreLeavesNothingAndNamesThePath) {
  TempDir directory;
  // A regular file stands where the storage directory should be, so opening anything below it
  // fails.
  std::string file = directory.path() + "/file";
  std::ofstream(file) << "x";
  ItemStore store(file);
  Result<std::string> id = store.Store("body");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Kind, ErrorKind::kIo);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of the
  // temporary name is left open.
  EXPECT_EQ(id.error().Message.rfind("open " + file + "/.upload-", 0), 0u) << id.error().Message;
  EXPECT_NE(id.error().Message.find(": Not a directory"), std::string::npos);
}

TEST(ItemStore, EmptyDirectoryMeansWorkingDirectory) {
  EXPECT_EQ(ItemStore("").PathOf("x"), "x");
  EXPECT_EQ(ItemStore("a/").PathOf("x"), "a/x");
  EXPECT_EQ(ItemStore("a").PathOf("x"), "a/x");
}

}  // namespace
}  // namespace glimra::server
