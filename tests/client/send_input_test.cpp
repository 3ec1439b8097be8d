#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/drop_exchange.hpp"

namespace glimra::client {
namespace {

struct InputCase {
  const char* Name;
  std::string ShellPrefix;           // What feeds standard input, before the program.
  std::vector<std::string> Options;  // After "send" and "-host URL".
  std::string Reading;               // The first line of the transcript.
  std::string Received;              // The name the recipient's file gets.
  std::string Contents;
};

void PrintTo(const InputCase& test, std::ostream* out) { *out << test.Name; }

class SendInput : public DropExchange, public testing::WithParamInterface<InputCase> {};

// `-file -` reads standard input, and the drop is called stdin.txt unless `-name` names it; `-name`
// names a file's drop too. The recipient saves it under that name.
TEST_P(SendInput, IsReceivedUnderTheRightName) {
  const InputCase& test = GetParam();
  std::ofstream(sender_.path() + "/a.txt") << "file contents";
  std::vector<std::string> arguments = {"send", "-host", daemon_.BaseUrl()};
  arguments.insert(arguments.end(), test.Options.begin(), test.Options.end());
  TempDir temporary;
  ProcessOutput sent = RunGlimraInShell(
      "export TMPDIR='" + temporary.path() + "'; " + test.ShellPrefix, arguments, sender_.path());
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  EXPECT_EQ(sent.Stderr, "");
  EXPECT_TRUE(sent.Stdout.starts_with(test.Reading + "\nEncrypting... Done.\n")) << sent.Stdout;
  // The spool of standard input leaves nothing behind.
  EXPECT_EQ(DirectoryEntries(temporary.path()), std::vector<std::string>{});
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value()) << sent.Stdout;

  ProcessOutput got = RunGet(daemon_.BaseUrl(), drop->Id, drop->Key, recipient_.path());
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_TRUE(got.Stdout.ends_with("[SUCCESS] Saved as: " + test.Received + "\n")) << got.Stdout;
  EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{test.Received});
  EXPECT_EQ(ReadWholeFile(inRecipient(test.Received)), test.Contents);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SendInput,
    testing::Values(InputCase{"PipeWithoutName",
                              "printf 'piped\\000bytes' |",
                              {"-file", "-"},
                              "Reading standard input...",
                              "downloaded_stdin.txt",
                              std::string("piped\0bytes", 11)},
                    InputCase{"PipeWithName",
                              "printf 'token' |",
                              {"-file", "-", "-name", "token.txt"},
                              "Reading standard input...",
                              "downloaded_token.txt",
                              "token"},
                    InputCase{"EmptyInput",
                              "printf '' |",
                              {"-name=empty", "-file", "-"},
                              "Reading standard input...",
                              "downloaded_empty",
                              ""},
                    // A regular file on standard input, already read in part: what is left is sent.
                    InputCase{"FileOnStandardInput",
                              "exec < a.txt; dd bs=5 count=1 >/dev/null 2>&1;",
                              {"-file", "-"},
                              "Reading standard input...",
                              "downloaded_stdin.txt",
                              "contents"},
                    InputCase{"FileWithName",
                              "",
                              {"-file", "a.txt", "-name", "r\xc3\xa9sum\xc3\xa9.txt"},
                              "Reading a.txt...",
                              "downloaded_r\xc3\xa9sum\xc3\xa9.txt",
                              "file contents"}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.Name; });

struct NameCase {
  const char* Name;
  std::string Chosen;
  std::string Reason;
};

void PrintTo(const NameCase& test, std::ostream* out) { *out << test.Name; }

class SendRefusedName : public DropExchange, public testing::WithParamInterface<NameCase> {};

// A name the receiver would cut, change or could not save under is refused before anything is
// read or sent.
TEST_P(SendRefusedName, BeforeAnythingIsSent) {
  const NameCase& test = GetParam();
  ProcessOutput sent = RunGlimraInShell(
      "printf 'data' |", {"send", "-file", "-", "-name", test.Chosen, "-host", daemon_.BaseUrl()},
      sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_EQ(sent.Stdout, "Error: The drop cannot carry this name: " + test.Reason + ".\n");
  EXPECT_EQ(sent.Stderr, "");
  EXPECT_EQ(storedItems(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SendRefusedName,
    testing::Values(NameCase{"Empty", "", "it is empty"},
                    NameCase{
                        "WithASlash", "../up.txt",
                        "it holds a \"/\", and the receiver keeps only what follows the last one"},
                    NameCase{"NotUtf8", "caf\xe9.txt", "it is not valid UTF-8"},
                    NameCase{"TooLongForTheSavedName", std::string(245, 'n'),
                             "it is 245 bytes long; a receiver saves names of up to 244 bytes"}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.Name; });

class SendInputLimit : public DropExchange {};

// Standard input is bounded as any file: one byte over the limit is refused, and nothing is sent.
TEST_F(SendInputLimit, OneByteOverTheLimitIsRefused) {
  ProcessOutput sent =
      RunGlimraInShell("head -c 10485761 /dev/zero |",
                       {"send", "-file", "-", "-host", daemon_.BaseUrl()}, sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_EQ(sent.Stdout, "Reading standard input...\nError: File exceeds 10MB limit.\n");
  EXPECT_EQ(storedItems(), 0u);
}

}  // namespace
}  // namespace glimra::client
