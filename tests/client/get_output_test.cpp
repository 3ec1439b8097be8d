#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/drop_exchange.hpp"
#include "client/payload_writer.hpp"

namespace glimra::client {
namespace {

namespace fs = std::filesystem;

std::string binaryContents(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 generator(11);
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

constexpr std::string_view kConnecting = "Connecting to Dead Drop...\n";

// What a case of `get -o -` fetches.
enum class Drop {
  kSent,             // A file sent with the send mode.
  kUploaded,         // A plaintext sealed and uploaded without a verifier.
  kSentWrongKey,     // A sent file, asked for with another drop's key: refused by the daemon.
  kUploadedWrongKey  // An uploaded plaintext, asked for with another key: taken, then not opened.
};

struct StandardOutputCase {
  const char* Name;
  Drop What;
  std::string Bytes;  // The file's bytes, or the plaintext uploaded.
  int ExitStatus;
  std::string Stdout;  // Exactly what standard output holds.
  std::string Ending;  // How standard error ends, bars collapsed.
};

void PrintTo(const StandardOutputCase& test, std::ostream* out) { *out << test.Name; }

class GetToStandardOutput : public DropExchange,
                            public testing::WithParamInterface<StandardOutputCase> {};

// `-o -` writes the opened bytes and nothing else to standard output; every message goes to
// standard error, and a drop that does not open writes nothing to standard output. Nothing is
// left in the working directory or in the temporary directory that holds the spool.
TEST_P(GetToStandardOutput, WritesTheBytesAloneAndOnlyWhenTheDropOpens) {
  const StandardOutputCase& test = GetParam();
  SentDrop drop;
  switch (test.What) {
    case Drop::kSent:
    case Drop::kSentWrongKey:
      drop = send("a.bin", test.Bytes).Drop;
      break;
    case Drop::kUploaded:
    case Drop::kUploadedWrongKey:
      drop = upload(test.Bytes);
      break;
  }
  std::string key = drop.Key;
  if (test.What == Drop::kSentWrongKey || test.What == Drop::kUploadedWrongKey) {
    key = send("other.txt", "other").Drop.Key;
  }
  ProcessOutput got =
      RunGlimraInShell("export TMPDIR='" + outside_.path() + "';",
                       {"get", "-id", drop.Id, "-key", key, "-host", daemon_.BaseUrl(), "-o", "-"},
                       recipient_.path());
  EXPECT_EQ(got.ExitStatus, test.ExitStatus) << got.Stderr;
  EXPECT_TRUE(got.Stdout == test.Stdout) << got.Stdout.size() << " bytes on standard output";
  std::string messages = CollapseBars(got.Stderr);
  EXPECT_TRUE(messages.starts_with(kConnecting)) << messages;
  EXPECT_TRUE(messages.ends_with(test.Ending)) << messages;
  EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{});
  EXPECT_EQ(DirectoryEntries(outside_.path()), std::vector<std::string>{});
}

const std::string kLegacyText = "line one\n\x1b]0;title\x07\rnot escaped\xff";

INSTANTIATE_TEST_SUITE_P(
    Drops, GetToStandardOutput,
    testing::Values(
        StandardOutputCase{"File", Drop::kSent, binaryContents(150000), 0, binaryContents(150000),
                           "Decrypting... Done.\n\n[SUCCESS] Written to standard output\n"},
        StandardOutputCase{"EmptyFile", Drop::kSent, "", 0, "",
                           "Decrypting... Done.\n\n[SUCCESS] Written to standard output\n"},
        // A legacy text's bytes as they are: no warning, no escapes on standard output.
        StandardOutputCase{"LegacyText", Drop::kUploaded, kLegacyText, 0, kLegacyText,
                           "Decrypting... \nWarning: Legacy text format detected.\n\n"
                           "[SUCCESS] Written to standard output\n"},
        // Of repeated "data" fields the last counts, as when the file is saved.
        StandardOutputCase{"RepeatedData", Drop::kUploaded,
                           R"({"filename":"a","data":"YWJj","data":"eHl6"})", 0, "xyz",
                           "Done.\n\n[SUCCESS] Written to standard output\n"},
        // A record whose data turns out broken is a legacy text: none of its data was written.
        StandardOutputCase{"DataBrokenLate", Drop::kUploaded,
                           R"({"filename":"a","data":"YWJjZGVm","x":"!"} trailing)", 0,
                           R"({"filename":"a","data":"YWJjZGVm","x":"!"} trailing)",
                           "Warning: Legacy text format detected.\n\n"
                           "[SUCCESS] Written to standard output\n"},
        StandardOutputCase{"WrongKeyRefusedByTheDaemon", Drop::kSentWrongKey, "secret", 1, "",
                           "Error: The key does not match this drop; it is still on the server.\n"},
        StandardOutputCase{"WrongKeyOfADropWithoutVerifier", Drop::kUploadedWrongKey,
                           R"({"filename":"a","data":"YWJj"})", 1, "",
                           "Decrypting... \nError: Decryption failed. Incorrect key?\n"}),
    [](const testing::TestParamInfo<StandardOutputCase>& info) { return info.param.Name; });

class GetIntoAPipe : public DropExchange {};

// Piped into another program, the bytes are the file's: their SHA-256 sums agree.
TEST_F(GetIntoAPipe, ShaSumOfThePipeEqualsTheFiles) {
  const std::string contents = binaryContents(300000);
  auto [drop, link] = send("key.bin", contents);
  ProcessOutput sums =
      RunProcess({"/bin/sh", "-c", "\"$0\" get -link \"$1\" -o - | sha256sum && sha256sum < \"$2\"",
                  GlimraBinary(), link, sender_.path() + "/key.bin"},
                 recipient_.path(), kClientTimeout);
  ASSERT_EQ(sums.ExitStatus, 0) << sums.Stderr;
  std::size_t first_end = sums.Stdout.find('\n');
  ASSERT_NE(first_end, std::string::npos) << sums.Stdout;
  EXPECT_EQ(sums.Stdout.size(), 2 * (first_end + 1)) << sums.Stdout;
  EXPECT_EQ(sums.Stdout.substr(0, first_end + 1), sums.Stdout.substr(first_end + 1));
  EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{});
}

// A check that fails goes to standard error too when standard output is for the file.
TEST_F(GetIntoAPipe, MessagesBeforeTheTakeGoToStandardError) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  ProcessOutput missing = glimra({"get", "-id", id, "-o", "-"});
  EXPECT_EQ(missing.ExitStatus, 1);
  EXPECT_EQ(missing.Stdout, "");
  EXPECT_EQ(missing.Stderr, "Error: -id and -key are required\n");
  ProcessOutput mistyped = glimra({"get", "-id", id, "-key", "short=", "-o", "-"});
  EXPECT_EQ(mistyped.ExitStatus, 1);
  EXPECT_EQ(mistyped.Stdout, "");
  EXPECT_EQ(mistyped.Stderr, "Error: Invalid key format.\n");
}

struct PathCase {
  const char* Name;
  // Prepares the recipient's directory and the one outside it; returns the -o value.
  std::string (*Prepare)(const std::string& directory, const std::string& outside);
  std::string Refusal;  // How what follows "Error: Cannot save to " starts; empty when saved.
};

void PrintTo(const PathCase& test, std::ostream* out) { *out << test.Name; }

class GetToPath : public DropExchange, public testing::WithParamInterface<PathCase> {};

// `-o PATH` saves there as the working directory's file is saved: private until complete, then
// mode 0600, replacing a file or a symbolic link (never following it) in one step, with nothing
// else left behind. A path the file cannot take is refused before the drop is taken.
TEST_P(GetToPath, SavesThereOrIsRefusedBeforeTheTake) {
  const PathCase& test = GetParam();
  const std::string contents = binaryContents(100000);
  std::ofstream(outside_.path() + "/victim") << "keep me";
  const std::string path = test.Prepare(recipient_.path(), outside_.path());
  auto [drop, link] = send("sent-name.bin", contents);
  ProcessOutput got = glimra({"get", "-link", link, "-o", path});
  if (!test.Refusal.empty()) {
    EXPECT_EQ(got.ExitStatus, 1);
    EXPECT_TRUE(got.Stdout.starts_with("Error: Cannot save to " + test.Refusal)) << got.Stdout;
    EXPECT_TRUE(stillThere(drop));
  } else {
    ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
    EXPECT_TRUE(CollapseBars(got.Stdout)
                    .ends_with("Decrypting... Done.\n\n[SUCCESS] Saved as: " + path + "\n"))
        << got.Stdout;
    const std::string saved = path.starts_with("/") ? path : recipient_.path() + "/" + path;
    struct stat status {};
    ASSERT_EQ(::lstat(saved.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_TRUE(ReadWholeFile(saved) == contents);
    EXPECT_FALSE(fs::exists(recipient_.path() + "/downloaded_sent-name.bin"));
  }
  EXPECT_EQ(ReadWholeFile(outside_.path() + "/victim"), "keep me");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  if (fs::is_directory(recipient_.path() + "/sub")) {
    for (const std::string& entry : DirectoryEntries(recipient_.path() + "/sub")) {
      EXPECT_FALSE(entry.starts_with(".glimra")) << entry;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GetToPath,
    testing::Values(
        PathCase{"NewFile",
                 [](const std::string&, const std::string&) { return std::string("out.bin"); }, ""},
        PathCase{"InASubdirectory",
                 [](const std::string& directory, const std::string&) {
                   fs::create_directory(directory + "/sub");
                   return std::string("sub/out.bin");
                 },
                 ""},
        PathCase{"ExistingFileIsReplaced",
                 [](const std::string& directory, const std::string&) {
                   std::ofstream(directory + "/out.bin") << std::string(200000, '#');
                   fs::permissions(directory + "/out.bin",
                                   fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
                   return std::string("out.bin");
                 },
                 ""},
        PathCase{"SymbolicLinkIsReplacedNotFollowed",
                 [](const std::string& directory, const std::string& outside) {
                   fs::create_symlink(outside + "/victim", directory + "/out.bin");
                   return std::string("out.bin");
                 },
                 ""},
        PathCase{
            "AbsolutePath",
            [](const std::string& directory, const std::string&) { return directory + "/abs.bin"; },
            ""},
        PathCase{"DirectoryIsRefused",
                 [](const std::string& directory, const std::string&) {
                   fs::create_directory(directory + "/sub");
                   return std::string("sub");
                 },
                 "sub: it is a directory\n"},
        PathCase{"TrailingSlashIsRefused",
                 [](const std::string&, const std::string&) { return std::string("sub/"); },
                 "sub/: it is a directory\n"},
        PathCase{"MissingDirectoryIsRefused",
                 [](const std::string&, const std::string&) { return std::string("none/out.bin"); },
                 "none/out.bin: open .glimra-spool-"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.Name; });

class GetLegacyToPath : public DropExchange {};

// At a path, a legacy text is saved as it is rather than shown.
TEST_F(GetLegacyToPath, SavesTheTextAsItIs) {
  SentDrop drop = upload(kLegacyText);
  ProcessOutput got =
      glimra({"get", "-id", drop.Id, "-key", drop.Key, "-host", daemon_.BaseUrl(), "-o", "t.txt"});
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_TRUE(CollapseBars(got.Stdout)
                  .ends_with("Decrypting... \nWarning: Legacy text format detected.\n\n[SUCCESS] "
                             "Saved as: t.txt\n"))
      << got.Stdout;
  EXPECT_EQ(ReadWholeFile(inRecipient("t.txt")), kLegacyText);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace glimra::client
