/*
 * Checks the figures a directory store gives of itself: the items it holds and the files its
 * sweeps have removed. The item count is taken from a listing of the directory, then moved by the
 * store's own commits, takes, deletes and sweeps. The tests therefore compare a long-lived store
 * with its expected count, and in places with a second store opened on the same directory, which
 * has to list what is really there. Files put there by hand show which of the two ways a figure
 * came from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "store/directory_store.hpp"
#include "test_support/store_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

constexpr char kId[] = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
constexpr char kOtherId[] = "1f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";

class DirectoryFiguresTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the next step opens or lists the directory.
  void makeFile(const std::string& name) { std::ofstream(directory_.path() + "/" + name) << "x"; }
  // The item count the store's figures give.
  static std::optional<std::int64_t> itemsOf(const DirectoryStore& store) {
    // A store that gives no figures and one that leaves the item count out both come back as
    // nullopt, so callers cannot tell the two apart.
    std::optional<StoreFigures> figures = store.Figures();
    if (!figures) return std::nullopt;
    return figures->ItemsStored;
  }

  TempDir directory_;
};

TEST_F(DirectoryFiguresTest, CountsTheItemsThereWhenTheStoreOpens) {
  makeFile(kId);
  makeFile(kOtherId);
  // Neither this private upload file nor a name that is not an item id counts, so four files make
  // two items.
  makeFile(".upload-1-2-3");
  makeFile("notes.txt");
  DirectoryStore store(directory_.path());
  std::optional<StoreFigures> figures = store.Figures();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->ItemsStored, 2);
  EXPECT_EQ(figures->SweepRemovals, 0u);
}

// Every change the store makes moves the count at once; failures leave it. The count is kept,
// not listed: an item put there by hand after the store opened is not in it.
TEST_F(DirectoryFiguresTest, CommitsAddAndTakesDeletesAndExpiriesSubtract) {
  makeFile(kId);
  DirectoryStore store(directory_.path());
  const std::string verifier(32, 'v');
  Result<std::string> plain = StoreBody(store, "plain");
  Result<std::string> guarded = StoreBody(store, "guarded", {verifier, std::nullopt});
  // Its expiry has passed before it is committed, yet it counts as an item until something removes
  // it.
  Result<std::string> expired = StoreBody(store, "expired", {"", Clock::now() - hours(1)});
  ASSERT_TRUE(plain.ok() && guarded.ok() && expired.ok());
  // One file found at the open and three commits make 4.
  EXPECT_EQ(itemsOf(store), 4);

  // The outcome is dropped because several steps are meant to fail; only the count after the step
  // is judged.
  auto take = [&store](const std::string& id) { (void)TakeBody(store, id); };
  auto remove = [&store](const std::string& id, const std::string& proof) {
    (void)CompletedNow<void>([&](auto done) { store.Delete(id, proof, std::move(done)); });
  };
  struct Step {
    const char* Name;
    std::function<void()> Run;
    std::int64_t ItemsAfter;
  };
  // The steps share one store and run in this order, so each count builds on the one before. The
  // first five change nothing, and the rest lead from 4 down to 0. Moving or adding a step shifts
  // the counts after it.
  const Step steps[] = {
      {"take of an unknown id", [&] { take(kOtherId); }, 4},
      {"take without the token", [&] { take(guarded.value()); }, 4},
      {"delete of an item without a verifier", [&] { remove(plain.value(), verifier); }, 4},
      {"delete with the wrong token", [&] { remove(guarded.value(), std::string(32, 'w')); }, 4},
      {"abandoned upload",
       [&] {
         auto upload = CompletedNow<std::unique_ptr<Upload>>(
             [&](auto done) { store.BeginUpload(std::move(done)); });
         if (upload.ok()) upload.value()->Abandon();
       },
       4},
      {"take", [&] { take(plain.value()); }, 3},
      {"take of an item past its expiry", [&] { take(expired.value()); }, 2},
      {"delete", [&] { remove(guarded.value(), verifier); }, 1},
      {"item put there by hand", [&] { makeFile(kOtherId); }, 1},
      {"take of the item there at the open", [&] { take(kId); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Run();
    EXPECT_EQ(itemsOf(store), step.ItemsAfter);
  }
  // A store opened now lists the directory, and finds the item put there by hand.
  EXPECT_EQ(itemsOf(DirectoryStore(directory_.path())), 1);
}

TEST_F(DirectoryFiguresTest, SweepRemovalsLeaveTheCount) {
  makeFile(kId);
  makeFile(".upload-1-2-3");
  fs::last_write_time(directory_.path() + "/" + kId, fs::file_time_type::clock::now() - hours(25));
  fs::last_write_time(directory_.path() + "/.upload-1-2-3",
                      fs::file_time_type::clock::now() - hours(25));
  // Opened after the files were made, so the old item is in the count: with the young one that
  // makes 2.
  DirectoryStore store(directory_.path());
  ASSERT_TRUE(StoreBody(store, "young").ok());
  EXPECT_EQ(itemsOf(store), 2);
  testing::internal::CaptureStderr();
  store.Sweep(hours(24), Clock::now());
  testing::internal::GetCapturedStderr();
  std::optional<StoreFigures> figures = store.Figures();
  ASSERT_TRUE(figures);
  // The sweep removes the item and the upload leftover, which gives 2 removals, but only the item
  // lowers the count, from 2 to 1.
  EXPECT_EQ(figures->SweepRemovals, 2u);
  EXPECT_EQ(figures->ItemsStored, 1);
}

// Uploads and takes on many threads at once: the count ends exact.
TEST_F(DirectoryFiguresTest, StaysExactUnderConcurrentCommitsAndTakes) {
  DirectoryStore store(directory_.path());
  constexpr int kThreads = 4;
  constexpr int kItemsEach = 50;
  std::vector<std::thread> threads;
  // Threads only add to this counter, and it is checked after the joins, since a fatal assertion
  // inside a thread's lambda would leave just that lambda.
  std::atomic<int> failures{0};
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      for (int item = 0; item < kItemsEach; ++item) {
        Result<std::string> id = StoreBody(store, "body");
        if (!id.ok()) {
          ++failures;
          continue;
        }
        // Every other item is taken again at once, while the other threads commit and take.
        if (item % 2 == 0 && !TakeBody(store, id.value()).ok()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads store 50 items each, 200 in all, and take back those with an even index, 25 per
  // thread, so 100 are left. The next line holds the kept count against a fresh listing.
  EXPECT_EQ(itemsOf(store), kThreads * kItemsEach / 2);
  EXPECT_EQ(itemsOf(DirectoryStore(directory_.path())), kThreads * kItemsEach / 2);
}

// Without a directory there is nothing to count and the figure is left out; once there again,
// the directory is counted afresh.
TEST_F(DirectoryFiguresTest, AMissingDirectoryLeavesTheCountOut) {
  const std::string missing = directory_.path() + "/uploads";
  DirectoryStore store(missing);
  EXPECT_EQ(itemsOf(store), std::nullopt);
  store.CreateDirectory();
  EXPECT_EQ(itemsOf(store), 0);
  ASSERT_TRUE(StoreBody(store, "body").ok());
  EXPECT_EQ(itemsOf(store), 1);

  fs::remove_all(missing);
  EXPECT_EQ(itemsOf(store), std::nullopt);
  fs::create_directory(missing);
  std::ofstream(missing + "/" + kId) << "x";
  std::ofstream(missing + "/" + kOtherId) << "x";
  // Both files were put there by hand and still count: the earlier count of 1 went with the old
  // directory, and this one comes from a new listing.
  EXPECT_EQ(itemsOf(store), 2);
}

}  // namespace
}  // namespace glimra::store
