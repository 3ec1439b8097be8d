/*
 * Exercises the file helpers on real files in a temporary directory that each test, or each round
 * of the move test, makes for itself. Contents must survive a write and a read, failures must
 * carry a kind and a message built from operation, path and system reason, and a move must refuse
 * an existing target. The move helper reports through an errno number, with 0 for success, and not
 * through a result object.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "test_support/temp_dir.hpp"

namespace glimra {
namespace {

TEST(File, WritesAndReadsBackWholeContents) {
  TempDir dir;
  std::string path = dir.path() + "/item";
  std::string contents(100000, 'x');
  // The zero byte inside the contents catches code that treats them as a C string, which would
  // stop after 4096 bytes.
  contents[4096] = '\0';
  ASSERT_TRUE(WriteFile(path, contents, O_CREAT | O_TRUNC).ok());
  Result<std::string> read = ReadFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), contents);
  Result<FileInfo> info = StatFile(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().Size, 100000);
  EXPECT_TRUE(info.value().IsRegular);
}

TEST(File, ErrorsNameOperationPathAndReason) {
  TempDir dir;
  std::string missing = dir.path() + "/missing";
  Result<std::string> read = ReadFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Kind, ErrorKind::kNotFound);
  EXPECT_EQ(read.error().Message, "open " + missing + ": No such file or directory");

  Result<FileInfo> info = StatFile(missing);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message, "stat " + missing + ": No such file or directory");

  // A directory can be opened for reading, so the failure comes from the read that follows. That
  // is why the message starts with "read" and the kind is kIo.
  Result<std::string> directory = ReadFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Kind, ErrorKind::kIo);
  EXPECT_EQ(directory.error().Message, "read " + dir.path() + ": Is a directory");

  Result<void> exclusive = WriteFile(dir.path(), "x", O_CREAT | O_EXCL);
  ASSERT_FALSE(exclusive.ok());
  EXPECT_EQ(exclusive.error().Message, "open " + dir.path() + ": File exists");
}

// Both ways of moving: the one used where the system has it, and the fallback used elsewhere.
TEST(File, MoveWithoutReplacingNeverReplacesTheTarget) {
  for (MoveMethod method : {MoveMethod::kRenameWhereAvailable, MoveMethod::kLinkThenUnlink}) {
    SCOPED_TRACE(static_cast<int>(method));
    TempDir dir;
    const std::string from = dir.path() + "/.upload-x";
    const std::string to = dir.path() + "/item";
    ASSERT_TRUE(WriteFile(from, "new", O_CREAT | O_EXCL).ok());
    ASSERT_TRUE(WriteFile(to, "kept", O_CREAT | O_EXCL).ok());
    // After a refused move both files must still hold their own contents, so a caller can retry
    // under another name.
    EXPECT_EQ(MoveWithoutReplacing(from, to, method), EEXIST);
    EXPECT_EQ(ReadFile(to).value(), "kept");
    EXPECT_EQ(ReadFile(from).value(), "new");

    const std::string free_name = dir.path() + "/other";
    EXPECT_EQ(MoveWithoutReplacing(from, free_name, method), 0);
    EXPECT_EQ(ReadFile(free_name).value(), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
    struct stat status {};
    ASSERT_EQ(::stat(free_name.c_str(), &status), 0);
    // Linking and then unlinking gives the file two names for a moment. A count of 1 shows that
    // one name is left at the end.
    EXPECT_EQ(status.st_nlink, 1u);

    EXPECT_EQ(MoveWithoutReplacing(dir.path() + "/missing", dir.path() + "/nowhere", method),
              ENOENT);
  }
}

}  // namespace
}  // namespace glimra
