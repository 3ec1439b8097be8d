/*
 * Checks which files a sweep of the storage directory removes, what it logs and how it changes the
 * store's counts. A file goes when its modification time lies further back than the retention or
 * when the expiry stored with the item has come, and only if its name is one the store gives its
 * files. Most tests set modification times by hand and pass the sweep its own idea of now, so ages
 * of hours need no waiting. The log is read by capturing stderr around the sweep. One test instead
 * runs the store's periodic sweep in real time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "store/directory_store.hpp"
#include "store/item_trailer.hpp"
#include "test_support/store_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

constexpr char kId[] = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
constexpr char kOtherId[] = "1f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";

// The fixture takes the time once, in now_, so the ages in a test are all measured from the same
// instant however long the test runs.
class SweepTest : public ::testing::Test {
 protected:
  // Sets the modification time of `name` (a link itself, not its target) to `when`.
  void touch(const std::string& name, Clock::time_point when) {
    auto since_epoch = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch()).count();
    // The access time is left alone and the modification time is split into seconds and
    // nanoseconds: 1500000000 ns becomes 1 s and 500000000 ns. The time must not lie before 1970,
    // as a negative remainder is not a valid nanosecond field.
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {since_epoch / 1000000000, since_epoch % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  std::string makeFile(const std::string& name, Clock::time_point when) {
    std::ofstream(path(name)) << "x";
    // Must come after the write, which sets the modification time itself.
    touch(name, when);
    return path(name);
  }
  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }
  // Looks at the entry itself, so a link counts as present even if its target is gone.
  bool present(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
  // One sweep at `now`, and what it logged.
  std::string sweep(nanoseconds ttl, Clock::time_point now) {
    testing::internal::CaptureStderr();
    // Each call opens a store of its own, so no counts carry over from one sweep to the next.
    DirectoryStore(directory_.path()).Sweep(ttl, now);
    return testing::internal::GetCapturedStderr();
  }

  TempDir directory_;
  const Clock::time_point now_ = Clock::now();
};

TEST_F(SweepTest, RemovesOnlyWhatTheDaemonMadeOnceOlderThanTheRetention) {
  const auto old = now_ - hours(25);
  makeFile(kId, old);
  makeFile(kOtherId, now_ - hours(23));
  makeFile(".upload-1-2-3", old);
  makeFile(".take-1-2-4", old);
  makeFile(".check-1-2-5", old);
  makeFile("notes.txt", old);
  makeFile("ABCDEF00-3d4e-4f50-8a6b-7c8d9e0f1a2b", old);  // Not in item-id form.
  makeFile("target", now_);
  const std::string link = "2f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  fs::create_symlink(path("target"), path(link));
  // The link itself is made old, as the directory is below, so that both stay because of what they
  // are and not because they are young.
  touch(link, old);
  const std::string directory = "3f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  fs::create_directory(path(directory));
  touch(directory, old);

  std::string log = sweep(hours(24), now_);
  struct Case {
    std::string Name;
    bool Removed;
  };
  const Case cases[] = {
      {kId, true},
      {kOtherId, false},
      {".upload-1-2-3", true},
      {".take-1-2-4", true},
      {".check-1-2-5", true},
      {"notes.txt", false},
      {"target", false},
      {link, false},
      {directory, false},
      {"ABCDEF00-3d4e-4f50-8a6b-7c8d9e0f1a2b", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(present(test.Name), !test.Removed) << test.Name;
    // The log has to agree with the directory both ways: a line for each removed entry and none
    // for one that stayed.
    EXPECT_EQ(log.find("Expired and removed: " + test.Name + "\n") != std::string::npos,
              test.Removed)
        << test.Name << "\n"
        << log;
  }
  // Entries are visited in order of name.
  EXPECT_LT(log.find(".take-1-2-4"), log.find(".upload-1-2-3"));
  // In byte order '.' comes before the digits, so the private files are visited ahead of the
  // items.
  EXPECT_LT(log.find(".upload-1-2-3"), log.find(kId));
}

TEST_F(SweepTest, CountsWhatItRemovesAndTheItemsLeft) {
  const auto old = now_ - hours(25);
  makeFile(kId, old);
  makeFile(kOtherId, now_);
  makeFile(".upload-1-2-3", old);
  makeFile(".take-1-2-4", now_);
  makeFile("notes.txt", old);
  DirectoryStore store(directory_.path());
  EXPECT_EQ(store.CountItems(), 2);
  testing::internal::CaptureStderr();
  store.Sweep(hours(24), now_);
  // The old item and the old upload file make 2 removals, but only one of them was an item, so the
  // item count falls from 2 to 1.
  EXPECT_EQ(store.SweepRemovals(), 2u);
  EXPECT_EQ(store.CountItems(), 1);
  // A sweep with nothing left to remove adds nothing; one later in time removes the rest.
  store.Sweep(hours(24), now_);
  EXPECT_EQ(store.SweepRemovals(), 2u);
  // The remaining item and the take file are now 25 hours old and go as well: 2 + 2 = 4 removals.
  store.Sweep(hours(24), now_ + hours(25));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(store.SweepRemovals(), 4u);
  EXPECT_EQ(store.CountItems(), 0);
  EXPECT_TRUE(present("notes.txt"));
  EXPECT_EQ(DirectoryStore(directory_.path() + "/missing").CountItems(), std::nullopt);
}

TEST_F(SweepTest, AnEntryExactlyTheRetentionOldStaysAndOneANanosecondOlderGoes) {
  const Clock::time_point stored = now_ - hours(30);
  makeFile(kId, stored);
  // An age equal to the retention is not yet past it. The file system has to keep nanoseconds
  // here, since a time rounded down would make the file look older than 24 hours.
  sweep(hours(24), stored + hours(24));
  EXPECT_TRUE(present(kId));
  sweep(hours(24), stored + hours(24) + nanoseconds(1));
  EXPECT_FALSE(present(kId));
}

TEST_F(SweepTest, ZeroAndNegativeRetentionsAreHonoured) {
  makeFile(kId, now_ - std::chrono::seconds(2));
  makeFile(kOtherId, now_ + std::chrono::minutes(30));
  const std::string far = "2f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  makeFile(far, now_ + hours(2));
  // A file dated 30 minutes ahead has an age of -30 minutes, which is not above 0, so it stays.
  sweep(nanoseconds(0), now_);
  EXPECT_FALSE(present(kId));
  EXPECT_TRUE(present(kOtherId));
  // The limit is now an age of -1 hour: -30 minutes is above it and goes, -2 hours is below it and
  // stays.
  sweep(-hours(1), now_);
  EXPECT_FALSE(present(kOtherId));
  EXPECT_TRUE(present(far));
}

// An item whose own expiry has come goes at the next sweep, however young its file; the rest
// stay until the retention has passed.
TEST_F(SweepTest, RemovesItemsWhoseOwnExpiryHasCome) {
  DirectoryStore store(directory_.path());
  const std::string verifier(32, 'v');
  struct Case {
    const char* Name;
    ItemTerms Terms;
    bool Removed;
  };
  // An expiry equal to the sweep's time has already come, unlike an age equal to the retention.
  // The files are moments old, so the 24-hour retention removes none of them.
  const Case cases[] = {
      {"expired a second before", {verifier, now_ - std::chrono::seconds(1)}, true},
      {"expiring at the sweep", {"", now_}, true},
      {"expiring a second after", {verifier, now_ + std::chrono::seconds(1)}, false},
      {"verifier, no expiry", {verifier, std::nullopt}, false},
      {"no terms", {}, false},
  };
  std::vector<std::string> ids;
  for (const Case& test : cases) {
    Result<std::string> id = StoreBody(store, "envelope", test.Terms);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    ids.push_back(id.value());
  }
  // Files of an earlier version, and one whose trailer makes no sense, have no expiry to read.
  makeFile(kId, now_);
  // Ends in the trailer's magic with too little before it to be read as terms, so only its
  // modification time can decide, and that is recent.
  std::ofstream(path(kOtherId), std::ios::binary) << "body" << kItemTrailerMagic;

  testing::internal::CaptureStderr();
  store.Sweep(hours(24), now_);
  std::string log = testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(present(ids[i]), !cases[i].Removed);
    EXPECT_EQ(log.find("Expired and removed: " + ids[i] + "\n") != std::string::npos,
              cases[i].Removed)
        << log;
  }
  EXPECT_TRUE(present(kId));
  EXPECT_TRUE(present(kOtherId));
  EXPECT_EQ(store.SweepRemovals(), 2u);
  // The two files made by hand after the store opened are not in its count; a store opened now
  // finds them.
  EXPECT_EQ(store.CountItems(), 3);
  EXPECT_EQ(DirectoryStore(directory_.path()).CountItems(), 5);
}

TEST_F(SweepTest, NamesAreLoggedWithControlCharactersEscaped) {
  makeFile(".upload-a\nforged line\x1b[2J", now_ - hours(25));
  std::string log = sweep(hours(24), now_);
  // The doubled backslashes expect the escapes as visible text, so a line break in a file name
  // cannot start a log line of its own.
  EXPECT_NE(log.find("Expired and removed: .upload-a\\nforged line\\x1b[2J\n"), std::string::npos)
      << log;
}

// The store's own sweep runs every interval until stopped; stopping waits for a sweep in
// progress, so nothing is removed after it.
TEST_F(SweepTest, StartSweepingSweepsEveryIntervalUntilStopped) {
  DirectoryStore store(directory_.path());
  makeFile(kId, now_ - hours(25));
  testing::internal::CaptureStderr();
  store.StartSweeping(hours(24), std::chrono::milliseconds(20));
  // The deadline only bounds the wait if no sweep ever comes; the loop normally ends soon after
  // the first one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (present(kId) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(present(kId));
  // Stopping comes before the log and counts are read, because the file can be gone while the
  // sweep that removed it has yet to log it.
  store.StopSweeping();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Expired and removed: " + std::string(kId) + "\n"), std::string::npos) << log;
  EXPECT_EQ(store.SweepRemovals(), 1u);
  // The item was put there after the open and so never counted; removing it must leave 0, not -1.
  EXPECT_EQ(store.CountItems(), 0);

  makeFile(kOtherId, now_ - hours(25));
  // Five intervals of 20 ms, in which a loop still running would have removed the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(present(kOtherId));
  EXPECT_EQ(store.SweepRemovals(), 1u);
}

TEST_F(SweepTest, UnlistableDirectoryIsANoOp) {
  testing::internal::CaptureStderr();
  DirectoryStore(directory_.path() + "/missing").Sweep(nanoseconds(0), now_);
  DirectoryStore("").Sweep(nanoseconds(0), now_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace glimra::store
