/*
 * Checks the life of a PrivateFile against a real directory: it is created under a prefix,
 * written, and then kept under a final name, unlinked, or dropped. Each test makes its own TempDir
 * and looks at the result from outside, through directory listings, stat and whole-file reads. The
 * process's umask is the one piece of shared state, and ScopedUmask puts it back after each round
 * that changes it.
 */
#include "client/saved_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFile, IsMadePrivateAndGoneWhenNotKept) {
  TempDir directory;
  {
    Result<PrivateFile> file = PrivateFile::Create(directory.path(), ".part-");
    ASSERT_TRUE(file.ok()) << file.error().Message;
    std::vector<std::string> entries = DirectoryEntries(directory.path());
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].starts_with(".part-"));
    struct stat status {};
    ASSERT_EQ(::stat((directory.path() + "/" + entries[0]).c_str(), &status), 0);
    // The mask strips the file-type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    ASSERT_TRUE(file.value().Write("half of it").ok());
  }
  // Keep was never called, so the end of the block above has removed the half-written file.
  EXPECT_TRUE(DirectoryEntries(directory.path()).empty());
}

TEST(PrivateFile, TruncateStartsOverAndUnlinkedFileStaysReadable) {
  TempDir directory;
  Result<PrivateFile> file = PrivateFile::Create(directory.path(), ".spool-");
  ASSERT_TRUE(file.ok());
  // From here the file has no name, so its contents can be reached only through the object.
  file.value().Unlink();
  EXPECT_TRUE(DirectoryEntries(directory.path()).empty());
  ASSERT_TRUE(file.value().Write("first").ok());
  ASSERT_TRUE(file.value().Truncate().ok());
  ASSERT_TRUE(file.value().Write("second").ok());
  // Writing leaves the position at the end, where a read would find nothing. Had the truncation
  // not happened, this would read "firstsecond".
  ASSERT_TRUE(file.value().Rewind().ok());
  char buffer[16];
  Result<std::size_t> read = file.value().Read(buffer);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(buffer, read.value()), "second");
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask can only be read by setting it, so the one call both installs the new mask and yields
  // the old.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Whatever the umask, and whatever mode the file it replaces had, the kept file is the owner's
// alone.
TEST(PrivateFile, KeepReplacesAFileWholeAndLeavesItPrivate) {
  // The mask 0277 also takes the owner's write bit: 0600 requested at creation would come out as
  // 0400, so creation alone cannot give the mode expected below.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    TempDir directory;
    const std::string out = directory.path() + "/out.txt";
    // Longer than "new", so writing over it in place would leave 997 of these bytes behind.
    std::ofstream(out) << std::string(1000, '#');
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    // Set only after the directory and the old file exist, so that the mask does not affect them.
    ScopedUmask scoped(mask);
    Result<PrivateFile> file = PrivateFile::Create(directory.path(), ".part-");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value().Write("new").ok());
    Result<SavedAs> saved = file.value().Keep("out.txt");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value().Name, "out.txt");
    EXPECT_FALSE(saved.value().Refused.has_value());
    EXPECT_EQ(ReadWholeFile(out), "new");
    EXPECT_EQ(DirectoryEntries(directory.path()), std::vector<std::string>{"out.txt"});
    struct stat status {};
    ASSERT_EQ(::stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
  }
}

TEST(PrivateFile, FallbackNamesNeverReplaceAnything) {
  TempDir directory;
  // A file cannot be renamed onto a directory, which forces Keep to choose another name.
  fs::create_directory(directory.path() + "/taken");
  for (int round = 0; round < 3; ++round) {
    Result<PrivateFile> file = PrivateFile::Create(directory.path(), ".part-");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value().Write("round " + std::to_string(round)).ok());
    Result<SavedAs> saved = file.value().Keep("taken");
    // A refused name is not an error: the save succeeds and Refused carries the reason.
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(saved.value().Name.starts_with("downloaded_drop-"));
    EXPECT_EQ(saved.value().Refused, "rename taken: Is a directory");
    EXPECT_EQ(ReadWholeFile(directory.path() + "/" + saved.value().Name),
              "round " + std::to_string(round));
  }
  // The directory and three distinct fallbacks.
  EXPECT_EQ(DirectoryEntries(directory.path()).size(), 4U);
}

TEST(PrivateFile, DirectoryThatTakesNoFileIsAnError) {
  Result<PrivateFile> file = PrivateFile::Create("/nonexistent-glimra-directory", ".part-");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Kind, ErrorKind::kIo);
  // The message starts with the prefix passed to Create and ends with the system's text for the
  // failure.
  EXPECT_TRUE(file.error().Message.starts_with("open .part-")) << file.error().Message;
  EXPECT_TRUE(file.error().Message.ends_with(": No such file or directory"))
      << file.error().Message;
}

}  // namespace
}  // namespace glimra::client
