// The file work of the directory store: how many reads and writes an upload and a take cost, and
// how an upload whose held bytes cannot be written ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/drop_facts.hpp"
#include "common/unique_fd.hpp"
#include "store/directory_store.hpp"
#include "test_support/files.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/store_calls.hpp"
#include "test_support/system_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

class DirectoryStoreIo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!threadCalls()) GTEST_SKIP() << "/proc/thread-self/io is missing: no counts of calls";
    ASSERT_FALSE(directory_.path().empty());
  }

  TempDir directory_;
  DirectoryStore store_{directory_.path()};
};

// Bytes that arrive in many small pieces are gathered and written a piece's worth at a time, with
// the trailer going out together with the last of the body.
TEST_F(DirectoryStoreIo, AnUploadWritesOncePerPieceOfBytesAndOnceToCommit) {
  if (kSanitizerRuntime) GTEST_SKIP() << kSanitizerRuntimeReason;
  struct Case {
    const char* Name;
    std::vector<std::size_t> Pieces;  // The sizes of the appends, in order.
    std::int64_t MostWrites;
  };
  const Case cases[] = {
      {"1 KiB", {1024}, 1},
      {"64 appends of 1 KiB", std::vector<std::size_t>(64, 1024), 1},
      {"2 pieces and a byte, in pieces", {kPieceSize, kPieceSize, 1}, 3 + 1},
      // Reads as a reverse proxy hands them on: 1 MiB is 16 pieces.
      {"1 MiB in reads of 6800 bytes", std::vector<std::size_t>(155, 6800), 16 + 1},
  };
  std::mt19937 generator(5);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::size_t total = 0;
    for (std::size_t size : test.Pieces) total += size;
    const std::string body = RandomBytes(total, generator);

    CallCounts calls;
    Result<std::string> id = countingCalls(calls, [&]() -> Result<std::string> {
      auto upload = CompletedNow<std::unique_ptr<Upload>>(
          [&](auto done) { store_.BeginUpload(std::move(done)); });
      if (!upload.ok()) return upload.error();
      std::size_t at = 0;
      for (std::size_t size : test.Pieces) {
        Result<void> appended = CompletedNow<void>([&](auto done) {
          upload.value()->Append({body.data() + at, size}, std::move(done));
        });
        if (!appended.ok()) return appended.error();
        at += size;
      }
      return CompletedNow<std::string>(
          [&](auto done) { upload.value()->Commit({}, std::move(done)); });
    });
    ASSERT_TRUE(id.ok()) << id.error().Message;
    EXPECT_LE(calls.Writes, test.MostWrites);
    Result<std::string> taken = TakeBody(store_, id.value());
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_TRUE(taken.value() == body);
  }
}

// A small item is read whole in one call when it is opened, and its body then comes from memory;
// a larger one is read no further than its trailer before it is handed out.
TEST_F(DirectoryStoreIo, ATakeOfASmallItemReadsItsFileOnce) {
  if (kSanitizerRuntime) GTEST_SKIP() << kSanitizerRuntimeReason;
  struct Case {
    const char* Name;
    std::size_t Size;
    bool ReadThroughItem;  // Read the body through Read within the count; else leave it.
  };
  const Case cases[] = {
      {"1 KiB, read through the item", 1024, true},
      {"empty, read through the item", 0, true},
      {"100 KiB, not read", 100 * 1024, false},
  };
  std::mt19937 generator(9);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string body = RandomBytes(test.Size, generator);
    Result<std::string> id = StoreBody(store_, body, {std::string(32, 'v'), std::nullopt});
    ASSERT_TRUE(id.ok()) << id.error().Message;

    int descriptor = -1;
    CallCounts calls;
    Result<std::string> read = countingCalls(calls, [&]() -> Result<std::string> {
      auto taken = CompletedNow<std::unique_ptr<TakenItem>>(
          [&](auto done) { store_.Take(id.value(), std::string(32, 'v'), std::move(done)); });
      if (!taken.ok()) return taken.error();
      descriptor = taken.value()->Descriptor();
      if (!test.ReadThroughItem) return std::string();
      std::string contents;
      char piece[700];  // Smaller than the item: Read goes on from where it stopped.
      while (true) {
        Result<std::size_t> count = CompletedNow<std::size_t>([&](auto done) {
          taken.value()->Read({piece, sizeof piece}, std::move(done));
        });
        if (!count.ok()) return count.error();
        if (count.value() == 0) break;
        contents.append(piece, count.value());
      }
      return contents;
    });
    ASSERT_TRUE(read.ok()) << read.error().Message;
    EXPECT_EQ(calls.Reads, 1);
    EXPECT_EQ(calls.Writes, 0);
    if (test.ReadThroughItem) {
      EXPECT_TRUE(read.value() == body);
    } else {
      EXPECT_GE(descriptor, 0) << "a large item is sent from its file";
    }
    EXPECT_TRUE(DirectoryEntries(directory_.path()).empty());
  }
}

// Lowers the size of the largest file this process may write to `bytes`, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the process, until the end of the scope.
// Nothing is to be logged or written to a file meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0 || ::sigaction(SIGXFSZ, &ignore, &action_) != 0) {
      return;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &action_, nullptr);
  }

  bool set() const { return set_; }

 private:
  rlimit saved_{};
  struct sigaction action_ {};
  bool set_ = false;
};

// A write of gathered bytes may come at a later append or at the commit. When it fails, that call
// fails, the upload is abandoned at once, and every call after it fails too.
TEST(DirectoryStoreUpload, AFailedWriteOfGatheredBytesEndsTheUploadAndLeavesNothing) {
  struct Case {
    const char* Name;
    std::vector<std::size_t> Pieces;  // The sizes of the appends before the commit.
    std::size_t FailingCall;          // The append that fails; Pieces.size() for the commit.
  };
  const Case cases[] = {
      {"gathered bytes that fit, refused at the commit", {600, 600}, 2},
      {"gathered bytes refused with a large piece after them", {600, kPieceSize, 10}, 1},
      {"gathered bytes refused with a small piece that passes a piece", {60000, 6000, 10}, 1},
  };
  constexpr rlim_t kLimit = 1000;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    TempDir directory;
    DirectoryStore store(directory.path());
    auto upload = CompletedNow<std::unique_ptr<Upload>>(
        [&](auto done) { store.BeginUpload(std::move(done)); });
    ASSERT_TRUE(upload.ok()) << upload.error().Message;
    const std::string bytes(kPieceSize, 'u');
    // Each call's outcome, and the entries of the directory after it; checked once the limit is
    // gone.
    std::vector<Result<void>> outcomes;
    std::vector<std::vector<std::string>> entries;
    {
      FileSizeLimit limit(kLimit);
      ASSERT_TRUE(limit.set());
      for (std::size_t size : test.Pieces) {
        outcomes.push_back(CompletedNow<void>([&](auto done) {
          upload.value()->Append({bytes.data(), size}, std::move(done));
        }));
        entries.push_back(DirectoryEntries(directory.path()));
      }
      Result<std::string> id = CompletedNow<std::string>(
          [&](auto done) { upload.value()->Commit({}, std::move(done)); });
      outcomes.push_back(id.ok() ? Result<void>() : Result<void>(id.error()));
      entries.push_back(DirectoryEntries(directory.path()));
    }
    for (std::size_t call = 0; call < outcomes.size(); ++call) {
      SCOPED_TRACE(call == test.Pieces.size() ? std::string("the commit")
                                              : "append " + std::to_string(call));
      if (call < test.FailingCall) {
        EXPECT_TRUE(outcomes[call].ok()) << outcomes[call].error().Message;
        EXPECT_EQ(entries[call].size(), 1u);
        continue;
      }
      ASSERT_FALSE(outcomes[call].ok());
      EXPECT_EQ(outcomes[call].error().Kind, ErrorKind::kIo);
      // The same error as the write that failed, naming it, the private file and the reason.
      EXPECT_EQ(outcomes[call].error().Message.rfind("write " + directory.path() + "/.upload-", 0),
                0u)
          << outcomes[call].error().Message;
      EXPECT_NE(outcomes[call].error().Message.find("File too large"), std::string::npos)
          << outcomes[call].error().Message;
      EXPECT_TRUE(entries[call].empty());
    }
  }
}

}  // namespace
}  // namespace glimra::store
