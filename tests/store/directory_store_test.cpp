/*
 * Runs a directory-backed item store against real files and checks both the results it returns and
 * what is left on disk. An upload begins as a file whose name is no item id, grows by Append, and
 * gets its id on Commit; Abandon or destruction removes it. Take unlinks the file before handing
 * out its bytes, by Read or by descriptor, while Delete needs a proof that the item's trailer can
 * confirm. CompletedNow turns the callback calls into plain results, so each step is finished
 * before the directory is looked at. Some tests write item files directly, to reach states that an
 * upload would not produce.
 */
#include "store/directory_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/drop_facts.hpp"
#include "store/item_file.hpp"
#include "store/item_id.hpp"
#include "store/item_trailer.hpp"
#include "test_support/files.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/store_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

namespace fs = std::filesystem;

// Names come in whatever order the file system lists them, so callers compare the whole vector
// only when they expect one name or none. Dot files such as an unfinished upload are included;
// only "." and ".." are skipped by the iterator.
std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class DirectoryStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store_: members are initialised in this order, and store_ takes its
  // path from here. Destruction runs the other way, so the store goes before its directory.
  TempDir directory_;
  DirectoryStore store_{directory_.path()};
};

TEST_F(DirectoryStoreTest, StoresUnderIdAndTakesExactlyOnce) {
  // The length is given because the text holds a NUL: 5 bytes up to the newline, the NUL, then 6
  // more make 12. Without it the string would end after "line\n", and the test would no longer
  // show that bodies are binary.
  std::string body("line\n\0binary", 12);
  Result<std::string> id = StoreBody(store_, body);
  ASSERT_TRUE(id.ok()) << id.error().Message;
  EXPECT_EQ(entriesOf(directory_.path()), std::vector<std::string>{id.value()});
  EXPECT_EQ(fs::status(store_.PathOf(id.value())).permissions() & fs::perms::owner_write,
            fs::perms::owner_write);

  Result<std::string> taken = TakeBody(store_, id.value());
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_EQ(taken.value(), body);
  EXPECT_TRUE(entriesOf(directory_.path()).empty());

  // The first take removed the file, so the second finds no entry and must say kNotFound, which
  // callers can tell from the kIo of an entry that exists but can't be used.
  Result<std::string> again = TakeBody(store_, id.value());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Kind, ErrorKind::kNotFound);
}

TEST_F(DirectoryStoreTest, UploadIsPrivateUntilCommittedAndAbandonLeavesNothing) {
  auto upload = CompletedNow<std::unique_ptr<Upload>>(
      [&](auto done) { store_.BeginUpload(std::move(done)); });
  ASSERT_TRUE(upload.ok());
  // A small piece waits in memory; with a whole piece after it, both are in the file.
  const std::string small(1000, 's');
  // One whole piece on top of the 1000 bytes already waiting is more than the upload holds back,
  // which forces a write.
  const std::string whole(kPieceSize, 'w');
  for (const std::string* piece : {&small, &whole}) {
    ASSERT_TRUE(CompletedNow<void>([&](auto done) {
                  upload.value()->Append({piece->data(), piece->size()}, std::move(done));
                }).ok());
  }
  std::vector<std::string> names = entriesOf(directory_.path());
  ASSERT_EQ(names.size(), 1u);
  // The temporary name must fail IsItemId, or an unfinished upload could be asked for as if it
  // were an item.
  EXPECT_FALSE(IsItemId(names.front())) << names.front();
  // Comparing with small + whole proves the order too: the bytes that waited in memory must reach
  // the file ahead of the piece that came later.
  EXPECT_EQ(ReadWholeFile(store_.PathOf(names.front())), small + whole);

  upload.value()->Abandon();
  EXPECT_TRUE(entriesOf(directory_.path()).empty());

  // An upload dropped without a commit is abandoned too.
  {
    // The inner scope ends the life of the Upload, so its destructor is what has to remove the
    // file. The count of one inside the scope shows that there was a file to remove.
    auto dropped = CompletedNow<std::unique_ptr<Upload>>(
        [&](auto done) { store_.BeginUpload(std::move(done)); });
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(entriesOf(directory_.path()).size(), 1u);
  }
  EXPECT_TRUE(entriesOf(directory_.path()).empty());
}

TEST_F(DirectoryStoreTest, TakenItemIsUnlinkedAndItsDescriptorHoldsTheBytes) {
  std::mt19937 generator(7);
  // The size must stay above kSmallItemFileSize: a smaller item is served from memory and has no
  // descriptor, and the check for one below would fail.
  std::string body = RandomBytes(100000, generator);
  Result<std::string> id = StoreBody(store_, body);
  ASSERT_TRUE(id.ok());
  auto taken = CompletedNow<std::unique_ptr<TakenItem>>(
      [&](auto done) { store_.Take(id.value(), {}, std::move(done)); });
  ASSERT_TRUE(taken.ok());
  // Gone from the directory before a byte is sent.
  EXPECT_TRUE(entriesOf(directory_.path()).empty());
  EXPECT_EQ(taken.value()->Size(), 100000);
  ASSERT_GE(taken.value()->Descriptor(), 0);
  std::string read_back(body.size(), '\0');
  // The open descriptor keeps the unlinked file's data alive until it is closed. pread at offset 0
  // reads it without moving the file position that other reads through the descriptor may depend
  // on.
  ASSERT_EQ(::pread(taken.value()->Descriptor(), read_back.data(), read_back.size(), 0),
            static_cast<ssize_t>(body.size()));
  EXPECT_EQ(read_back, body);
}

// What sits under an id but is no regular file of one name is neither followed nor waited on,
// and stays.
TEST_F(DirectoryStoreTest, EntryThatIsNoRegularFileIsLeftInPlace) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  // The target lies beside the storage directory, so it never shows up in entriesOf and a followed
  // link would reach outside the store. The process id keeps test processes running at the same
  // time from sharing the name.
  const std::string target = directory_.path() + "/../outside-" + std::to_string(::getpid());
  std::ofstream(target) << "not an item";
  struct Case {
    const char* Kind;
    void (*Make)(const std::string& path, const std::string& target);
  };
  // The cases share one target, which exists before the loop starts. The fifo has no writer, so a
  // plain blocking open for reading would hang the test instead of failing it. The last case gives
  // the file a link count of 2: unlinking the id would leave the contents reachable under the
  // other name.
  const Case cases[] = {
      {"directory",
       [](const std::string& path, const std::string&) {
         fs::create_directory(path);
         std::ofstream(path + "/inside") << "x";
       }},
      {"symlink", [](const std::string& path,
                     const std::string& target) { fs::create_symlink(target, path); }},
      {"fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); }},
      // A file with a second name would outlive its take there.
      {"file with a second name",
       [](const std::string& path, const std::string& target) {
         std::ofstream(path) << "linked";
         fs::create_hard_link(path, target + "-link");
       }},
  };
  for (const Case& test : cases) {
    std::string path = store_.PathOf(id);
    test.Make(path, target);
    Result<std::string> taken = TakeBody(store_, id);
    ASSERT_FALSE(taken.ok()) << test.Kind;
    // kIo, not kNotFound: the entry is there, and the caller should learn that it could not be
    // used.
    EXPECT_EQ(taken.error().Kind, ErrorKind::kIo) << test.Kind;
    EXPECT_EQ(entriesOf(directory_.path()), std::vector<std::string>{id}) << test.Kind;
    // Clears the id for the next case. remove_all deletes a directory with its contents but
    // removes a symlink itself, not what it points to, so the target survives for the checks after
    // the loop.
    fs::remove_all(path);
  }
  EXPECT_TRUE(fs::exists(target));
  fs::remove(target);
  EXPECT_TRUE(fs::exists(target + "-link"));
  fs::remove(target + "-link");
}

// Has to be 32 bytes long, since EncodeItemTrailer refuses any other length except an empty
// verifier.
const std::string kVerifier(32, '\x5c');

// The terms are appended when the upload is committed, so that they appear in the same rename
// as the body; what is handed out is the body alone.
TEST_F(DirectoryStoreTest, TermsTravelInTheItemFileAfterItsBody) {
  const std::string body = "sealed envelope text";
  auto upload = CompletedNow<std::unique_ptr<Upload>>(
      [&](auto done) { store_.BeginUpload(std::move(done)); });
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE(CompletedNow<void>([&](auto done) {
                upload.value()->Append({body.data(), body.size()}, std::move(done));
              }).ok());
  // A body this small waits in memory, and goes into the file with the trailer.
  std::vector<std::string> names = entriesOf(directory_.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(IsItemId(names.front()));
  EXPECT_EQ(ReadWholeFile(store_.PathOf(names.front())), "");

  // An hour ahead keeps the item unexpired however slowly the test runs. The same terms are
  // encoded again below for the expected file contents, so the clock is read only once.
  const ItemTerms terms{kVerifier, std::chrono::system_clock::now() + std::chrono::hours(1)};
  Result<std::string> id =
      CompletedNow<std::string>([&](auto done) { upload.value()->Commit(terms, std::move(done)); });
  ASSERT_TRUE(id.ok()) << id.error().Message;
  EXPECT_EQ(entriesOf(directory_.path()), std::vector<std::string>{id.value()});
  EXPECT_EQ(ReadWholeFile(store_.PathOf(id.value())), body + EncodeItemTrailer(terms).value());

  auto taken = CompletedNow<std::unique_ptr<TakenItem>>(
      [&](auto done) { store_.Take(id.value(), kVerifier, std::move(done)); });
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_EQ(taken.value()->Size(), static_cast<std::int64_t>(body.size()));
  // Read stops where the body ends, asked for however much.
  std::string all(body.size() + kItemTrailerSize + 10, '\0');
  Result<std::size_t> count = CompletedNow<std::size_t>([&](auto done) {
    taken.value()->Read({all.data(), all.size()}, std::move(done));
  });
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(all.substr(0, count.value()), body);
  Result<std::size_t> end = CompletedNow<std::size_t>([&](auto done) {
    taken.value()->Read({all.data(), all.size()}, std::move(done));
  });
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value(), 0u);
}

// An item whose file is small was read whole when it was opened: it is served from memory, with
// no descriptor, and the file is closed. A larger one is sent from its file. Either way the bytes
// handed out are the body alone, read in buffers smaller than it or not.
TEST_F(DirectoryStoreTest, ASmallItemIsServedFromMemoryAndALargerOneFromItsFile) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  // The limit applies to the file, not the body. With a trailer, a body of small_file -
  // kItemTrailerSize fills the limit exactly and is held in memory; one byte more and it is sent
  // from the file. Without a trailer the body itself may be small_file bytes long.
  const auto small_file = static_cast<std::size_t>(kSmallItemFileSize);
  const std::string trailer = EncodeItemTrailer({kVerifier, std::nullopt}).value();
  struct Case {
    const char* Name;
    std::size_t BodySize;
    bool WithTrailer;  // Without: a file of an earlier version, all body.
    bool InMemory;
  };
  const Case cases[] = {
      {"a file of the largest size read whole", small_file - kItemTrailerSize, true, true},
      {"a file a byte larger", small_file - kItemTrailerSize + 1, true, false},
      {"an earlier version's file of the largest size", small_file, false, true},
      {"an earlier version's file a byte larger", small_file + 1, false, false},
  };
  std::mt19937 generator(17);
  for (const Case& test : cases) {
    for (std::size_t buffer_size : {std::size_t{1000}, std::size_t{64} * 1024}) {
      SCOPED_TRACE(std::string(test.Name) + ", read " + std::to_string(buffer_size) + " at a time");
      const std::string body = RandomBytes(test.BodySize, generator);
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before Take opens it. The id can be used again in each round because the take has
      // unlinked the previous file.
      std::ofstream(store_.PathOf(id), std::ios::binary)
          << (test.WithTrailer ? body + trailer : body);
      auto taken = CompletedNow<std::unique_ptr<TakenItem>>([&](auto done) {
        store_.Take(id, test.WithTrailer ? kVerifier : std::string(), std::move(done));
      });
      ASSERT_TRUE(taken.ok()) << taken.error().Message;
      TakenItem& item = *taken.value();
      EXPECT_TRUE(entriesOf(directory_.path()).empty());
      EXPECT_EQ(item.Size(), static_cast<std::int64_t>(body.size()));
      // A negative descriptor is how an item says that it has no file to send from, and that Read
      // is the way to get its bytes.
      EXPECT_EQ(item.Descriptor() < 0, test.InMemory);
      std::string read;
      std::vector<char> buffer(buffer_size);
      // Read may return less than the buffer holds, so the pieces are joined until a count of 0.
      // With the 1000-byte buffer, this also shows that the item keeps its position from one call
      // to the next.
      while (true) {
        Result<std::size_t> count = CompletedNow<std::size_t>([&](auto done) {
          item.Read({buffer.data(), buffer.size()}, std::move(done));
        });
        ASSERT_TRUE(count.ok()) << count.error().Message;
        if (count.value() == 0) break;
        read.append(buffer.data(), count.value());
      }
      // Compared by == inside EXPECT_TRUE, so that a mismatch does not print two long binary
      // strings.
      EXPECT_TRUE(read == body);
    }
  }
}

// A file under an id without a trailer was stored by an earlier version: it is all body, has no
// verifier, and is taken whole whatever the token.
TEST_F(DirectoryStoreTest, AnItemOfAnEarlierVersionIsTakenWholeAndCannotBeDeleted) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  // Contents that could be mistaken at the edges: nothing at all, less than a trailer, exactly as
  // long as a trailer but without its magic, and text much longer than one.
  const std::string cases[] = {
      "",
      "x",
      std::string(kItemTrailerSize, 'e'),
      std::string("glimra envelope\n").append(3000, 'A').append("\n"),
  };
  for (const std::string& contents : cases) {
    for (const std::string& proof : {std::string(), kVerifier}) {
      SCOPED_TRACE(std::to_string(contents.size()) + " bytes, token of " +
                   std::to_string(proof.size()));
      std::ofstream(store_.PathOf(id), std::ios::binary) << contents;
      // Delete goes first because the take that follows removes the file. With no verifier stored
      // there is nothing to prove against, so both the empty proof and a full one are refused with
      // kForbidden and the contents must be unchanged.
      Result<void> removed =
          CompletedNow<void>([&](auto done) { store_.Delete(id, proof, std::move(done)); });
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().Kind, ErrorKind::kForbidden);
      EXPECT_EQ(ReadWholeFile(store_.PathOf(id)), contents);
      Result<std::string> taken = TakeBody(store_, id, proof);
      ASSERT_TRUE(taken.ok()) << taken.error().Message;
      EXPECT_EQ(taken.value(), contents);
      EXPECT_TRUE(entriesOf(directory_.path()).empty());
    }
  }
}

// A file that ends in the magic but whose trailer makes no sense is neither handed out as body
// nor removed: somebody must look at it.
TEST_F(DirectoryStoreTest, AnItemWithATrailerThatMakesNoSenseIsAReadErrorAndStays) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  // Each of these keeps the magic, so the file can't pass for one that is all body, yet breaks
  // something else: a flag bit with no meaning, another last byte, or no room before the magic for
  // the fields.
  std::string unknown_flags = EncodeItemTrailer({}).value();
  unknown_flags[0] = '\x09';
  std::string later_version = EncodeItemTrailer({kVerifier, std::nullopt}).value();
  later_version.back() = '\x02';
  const std::string cases[] = {
      // Built by append: g++ 12 at -O3 warns wrongly of overlap on a literal plus a string.
      std::string("body").append(unknown_flags),
      std::string("body").append(later_version),
      std::string("body").append(kItemTrailerMagic),
  };
  for (const std::string& contents : cases) {
    // Opening the stream truncates the file, so each case replaces the one before, which is still
    // there because neither Take nor Delete may remove it.
    std::ofstream(store_.PathOf(id), std::ios::binary) << contents;
    Result<std::string> taken = TakeBody(store_, id, kVerifier);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().Kind, ErrorKind::kIo);
    // The path has to be in the message, since it is what leads to the file that needs looking at.
    EXPECT_NE(taken.error().Message.find(store_.PathOf(id)), std::string::npos)
        << taken.error().Message;
    Result<void> removed =
        CompletedNow<void>([&](auto done) { store_.Delete(id, kVerifier, std::move(done)); });
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().Kind, ErrorKind::kIo);
    EXPECT_EQ(ReadWholeFile(store_.PathOf(id)), contents);
  }
}

TEST(DirectoryStore, FailedUploadLeavesNothingAndNamesThePath) {
  TempDir directory;
  // A regular file stands where the directory should be, so the store can be constructed but
  // opening anything beneath it fails with "Not a directory". This fails for root as well, unlike
  // a test that relies on permissions.
  std::string file = directory.path() + "/file";
  std::ofstream(file) << "x";
  DirectoryStore store(file);
  Result<std::string> id = StoreBody(store, "body");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Kind, ErrorKind::kIo);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text. The rest of the temporary name varies and is left out.
  EXPECT_EQ(id.error().Message.rfind("open " + file + "/.upload-", 0), 0u) << id.error().Message;
  EXPECT_NE(id.error().Message.find(": Not a directory"), std::string::npos);
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"file"});
}

TEST(DirectoryStore, DirectoryAndItemsAreForTheDaemonAlone) {
  TempDir directory;
  std::string deep = directory.path() + "/deep/er/store";
  DirectoryStore store(deep);
  // A directory the store makes itself must not set off the warning about other users listing it,
  // so nothing may be logged here.
  testing::internal::CaptureStderr();
  store.CreateDirectory();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  struct stat status {};
  ASSERT_EQ(::stat(deep.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((directory.path() + "/deep").c_str(), &status), 0);
  // Fails on any permission outside 0755, while a stricter umask is accepted: 0755 and 0700 both
  // give 0, but 0775 would leave 0020. Only the last directory of the path has to be exactly 0700.
  EXPECT_EQ(status.st_mode & 0777 & ~0755, 0u);

  Result<std::string> id = StoreBody(store, "secret");
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(::stat(store.PathOf(id.value()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(DirectoryStore, ExistingDirectoryKeepsItsModeAndIsReportedWhenOthersCanListIt) {
  TempDir directory;
  struct Case {
    mode_t Mode;
    bool Reported;
  };
  // What counts is read permission for group or others, because that is what allows listing. 0750
  // has it for the group and is reported; 0711 lets others pass through but not list, so it is
  // not.
  for (const Case& test :
       {Case{0755, true}, Case{0750, true}, Case{0711, false}, Case{0700, false}}) {
    std::string path = directory.path() + "/store";
    fs::create_directory(path);
    // Set by chmod because the mode of a newly created directory is cut down by the umask.
    ASSERT_EQ(::chmod(path.c_str(), test.Mode), 0);
    testing::internal::CaptureStderr();
    DirectoryStore(path).CreateDirectory();
    std::string log = testing::internal::GetCapturedStderr();
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, test.Mode);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(test.Mode));
    // Compares whether the full line is in the log with whether it should be, so one check covers
    // both the cases that must be reported and those that must stay silent.
    EXPECT_EQ(log.find("Storage directory " + path + " can be listed by other users (mode " + mode +
                       ")\n") != std::string::npos,
              test.Reported)
        << log;
    fs::remove(path);
  }

  // A path that names a regular file is left alone.
  std::string file = directory.path() + "/taken";
  std::ofstream(file) << "x";
  DirectoryStore(file).CreateDirectory();
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(DirectoryStore, SyncedItemsAreStoredAndAFloorOfFreeSpaceRefusesUploads) {
  TempDir directory;
  DirectoryStore synced(directory.path(), {.Sync = true, .MinFreeSpace = 0});
  Result<std::string> id = StoreBody(synced, "durable");
  ASSERT_TRUE(id.ok()) << id.error().Message;
  // This take also empties the directory, which the last check of the test depends on.
  EXPECT_EQ(TakeBody(synced, id.value()).value(), "durable");

  // No file system has this much free: every upload is refused, and nothing is made.
  DirectoryStore full(directory.path(), {.Sync = false, .MinFreeSpace = std::uint64_t{1} << 62});
  Result<std::string> refused = StoreBody(full, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Kind, ErrorKind::kUnavailable);
  EXPECT_TRUE(entriesOf(directory.path()).empty());
}

TEST(DirectoryStore, CheckAnswersOnlyWhileAFileCanBeMadeInTheDirectory) {
  TempDir directory;
  const std::string storage = directory.path() + "/storage";
  const std::string file = directory.path() + "/file";
  fs::create_directory(storage);
  std::ofstream(file) << "x";
  struct Case {
    std::string Path;
    const char* Reason;  // Null when the check succeeds.
  };
  // The failing paths go wrong in different ways, a missing directory and a file in its place, and
  // the reason in the message must tell them apart. Both are reported as kUnavailable, where an
  // upload that can't open its file gives kIo.
  const Case cases[] = {
      {storage, nullptr},
      {directory.path() + "/missing", "No such file or directory"},
      {file, "Not a directory"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.Path);
    DirectoryStore store(one.Path);
    Result<void> checked = CompletedNow<void>([&](auto done) { store.Check(std::move(done)); });
    if (one.Reason == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().Message;
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().Kind, ErrorKind::kUnavailable);
    EXPECT_EQ(checked.error().Message.rfind("open " + one.Path + "/.check-", 0), 0u)
        << checked.error().Message;
    EXPECT_NE(checked.error().Message.find(one.Reason), std::string::npos)
        << checked.error().Message;
  }
  // The probe leaves nothing behind.
  EXPECT_TRUE(entriesOf(storage).empty());
}

// An empty directory must add no slash, or "x" would become "/x" in the root directory. One that
// already ends in a slash gets no second.
TEST(DirectoryStore, EmptyDirectoryMeansWorkingDirectory) {
  EXPECT_EQ(DirectoryStore("").PathOf("x"), "x");
  EXPECT_EQ(DirectoryStore("a/").PathOf("x"), "a/x");
  EXPECT_EQ(DirectoryStore("a").PathOf("x"), "a/x");
}

TEST(DirectoryStoreCheck, AnswersOnlyForAWritableDirectory) {
  TempDir base;
  std::ofstream(base.path() + "/file") << "x";
  fs::create_directory(base.path() + "/read-only");
  // Owner read and execute give mode 0500: the directory can be entered and listed, but no file
  // can be made in it, so a check that only looked for the directory would wrongly succeed.
  fs::permissions(base.path() + "/read-only", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string Directory;
    bool Answers;
  };
  const Case cases[] = {
      {base.path(), true},
      {base.path() + "/missing", false},
      {base.path() + "/file", false},
      // Root may write anywhere, so only others see this one refused.
      {base.path() + "/read-only", ::geteuid() == 0},
  };
  for (const Case& test : cases) {
    DirectoryStore store(test.Directory);
    Result<void> checked = CompletedNow<void>([&](auto done) { store.Check(std::move(done)); });
    EXPECT_EQ(checked.ok(), test.Answers) << test.Directory;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().Kind, ErrorKind::kUnavailable);
      EXPECT_NE(checked.error().Message.find(test.Directory), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace glimra::store
