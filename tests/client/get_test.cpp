#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/exchange_support.hpp"
#include "client/payload.hpp"
#include "crypto/envelope.hpp"
#include "test_support/daemon.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::string_view kBarsThenDecrypting =
    "Connecting to Dead Drop...\n[100.00]\n[100.00]\nDecrypting... ";

// A daemon, a sender's and a recipient's working directory.
class GetCommand : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Ready()); }

  // Sends `contents` as a file called `name` with the real send mode.
  SentDrop send(const std::string& name, const std::string& contents) {
    std::string path = sender_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    ProcessOutput sent = RunSend(daemon_.BaseUrl(), path, sender_.path());
    EXPECT_EQ(sent.ExitStatus, 0) << sent.Stdout;
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    EXPECT_TRUE(drop.has_value()) << sent.Stdout;
    return drop.value_or(SentDrop{});
  }

  // Seals `plaintext` as a sender would and uploads the envelope text over plain HTTP, so that
  // payloads no send mode would make can be fetched.
  SentDrop upload(const std::string& plaintext) {
    Result<std::string> key = crypto::GenerateKey();
    EXPECT_TRUE(key.ok());
    Result<std::string> envelope = crypto::Encrypt(plaintext, key.value());
    EXPECT_TRUE(envelope.ok());
    RawResponse response = HttpRequest(daemon_.Port(), "POST", "/upload", envelope.value());
    EXPECT_EQ(response.Status, 200) << response.Body;
    return SentDrop{response.Body, crypto::EncodeKeyText(key.value())};
  }

  ProcessOutput get(const SentDrop& drop) {
    return RunGet(daemon_.BaseUrl(), drop.Id, drop.Key, recipient_.path());
  }

  std::string received(const std::string& name) const { return recipient_.path() + "/" + name; }

  TestDaemon daemon_;
  TempDir sender_;
  TempDir recipient_;
};

struct RoundTripCase {
  const char* Name;
  std::string Filename;
  std::string Contents;
};

void PrintTo(const RoundTripCase& test, std::ostream* out) { *out << test.Name; }

std::string binaryContents() {
  std::string bytes(70000, '\0');
  std::mt19937 generator(7);
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

class RoundTrip : public GetCommand, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, SavesTheSentFileUnderDownloadedName) {
  const RoundTripCase& test = GetParam();
  SentDrop drop = send(test.Filename, test.Contents);
  // An existing file of the output name is overwritten, not appended to.
  std::string output = received("downloaded_" + test.Filename);
  std::ofstream(output, std::ios::binary) << std::string(100000, '#');

  ProcessOutput got = get(drop);
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(CollapseBars(got.Stdout), std::string(kBarsThenDecrypting) +
                                          "Done.\n\n[SUCCESS] Saved as: downloaded_" +
                                          test.Filename + "\n");
  EXPECT_EQ(got.Stderr, "");
  EXPECT_EQ(readWhole(output), test.Contents);
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0644 & ~mask);

  // The drop was taken: a second get finds nothing.
  ProcessOutput again = get(drop);
  EXPECT_EQ(again.ExitStatus, 1);
  EXPECT_EQ(again.Stdout,
            "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, RoundTrip,
    testing::Values(RoundTripCase{"Text", "notes.txt", "hello world\nsecond line\n"},
                    RoundTripCase{"Binary", "blob.bin", binaryContents()},
                    RoundTripCase{"Empty", "empty", ""}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.Name; });

TEST_F(GetCommand, WrongKeyOfTheRightFormFailsAfterTakingTheDrop) {
  SentDrop drop = send("a.txt", "abc");
  SentDrop other = send("b.txt", "abc");
  ProcessOutput got = get(SentDrop{drop.Id, other.Key});
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) + "\nError: Decryption failed. Incorrect key?\n");
  EXPECT_EQ(get(drop).ExitStatus, 1);  // Already taken.
  EXPECT_EQ(entriesOf(recipient_.path()), std::vector<std::string>{});
}

struct KeyCase {
  const char* Name;
  std::string Key;
  std::string Ending;
};

void PrintTo(const KeyCase& test, std::ostream* out) { *out << test.Name; }

class BadKey : public GetCommand, public testing::WithParamInterface<KeyCase> {};

TEST_P(BadKey, IsReportedAfterTheDropWasTaken) {
  SentDrop drop = send("a.txt", "abc");
  std::string key = GetParam().Key.empty() ? drop.Key : GetParam().Key;
  if (GetParam().Key == "*") key = "*" + drop.Key.substr(1);
  if (GetParam().Key == "-=") key = drop.Key.substr(0, drop.Key.size() - 1);
  ProcessOutput got = get(SentDrop{drop.Id, key});
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(CollapseBars(got.Stdout), std::string(kBarsThenDecrypting) + GetParam().Ending);
  EXPECT_TRUE(daemon_.WaitForLog("Item retrieved and burned: " + drop.Id));
  EXPECT_EQ(get(drop).ExitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BadKey,
    testing::Values(
        // "*" and "-=" stand for the drop's own key with its first character made "*", and
        // with its closing "=" cut off.
        KeyCase{"CharacterOutsideAlphabet", "*", "Error: Invalid key format.\n"},
        KeyCase{"MissingPadding", "-=", "Error: Invalid key format.\n"},
        KeyCase{"SixteenBytes",
                "AAAAAAAAAAAAAAAAAAAAAA==", "\nError: Decryption failed. Incorrect key?\n"},
        KeyCase{"SevenBytes", "AAAAAAAAAA==", "\nError: Decryption failed. Incorrect key?\n"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.Name; });

TEST_F(GetCommand, NoDaemonAtHostIsAConnectionErrorWithoutAnEmptyLine) {
  std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  ProcessOutput got = RunGet(nowhere, id, "AAAA", recipient_.path());
  EXPECT_EQ(got.ExitStatus, 1);
  std::string expected_start =
      "Connecting to Dead Drop...\nConnection error: Get \"" + nowhere + "/download/" + id + "\": ";
  EXPECT_TRUE(got.Stdout.starts_with(expected_start)) << got.Stdout;
  EXPECT_EQ(got.Stdout.find('\n', expected_start.size()), got.Stdout.size() - 1) << got.Stdout;
}

TEST_F(GetCommand, LegacyTextPayloadIsShownExactlyAsItIs) {
  std::string text = "plain words, not a record\n\x01\xff trailing";
  ProcessOutput got = get(upload(text));
  EXPECT_EQ(got.ExitStatus, 0);
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) + "\nWarning: Legacy text format detected.\n" + text);
  EXPECT_EQ(entriesOf(recipient_.path()), std::vector<std::string>{});
}

struct CraftedCase {
  const char* Name;
  std::string PayloadJson;
  std::string SavedAs;
  std::string Contents;
};

void PrintTo(const CraftedCase& test, std::ostream* out) { *out << test.Name; }

class CraftedPayload : public GetCommand, public testing::WithParamInterface<CraftedCase> {};

// Whatever name a crafted payload carries, the file lands directly in the working directory.
TEST_P(CraftedPayload, IsSavedInTheWorkingDirectory) {
  const CraftedCase& test = GetParam();
  ProcessOutput got = get(upload(test.PayloadJson));
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(CollapseBars(got.Stdout), std::string(kBarsThenDecrypting) +
                                          "Done.\n\n[SUCCESS] Saved as: " + test.SavedAs + "\n");
  EXPECT_EQ(entriesOf(recipient_.path()), std::vector<std::string>{test.SavedAs});
  EXPECT_EQ(readWhole(received(test.SavedAs)), test.Contents);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, CraftedPayload,
    testing::Values(CraftedCase{"NullDocument", "null", "downloaded_", ""},
                    CraftedCase{"NoFilename", R"({"data":"aGk="})", "downloaded_", "hi"},
                    CraftedCase{"NameWithDirectories", WritePayloadJson({"a/b/c.txt", "abc"}),
                                "downloaded_c.txt", "abc"},
                    CraftedCase{"NameClimbingUp", WritePayloadJson({"../../escape.txt", "up"}),
                                "downloaded_escape.txt", "up"},
                    CraftedCase{"NameEndingInSlash", WritePayloadJson({"dir/", "x"}), "downloaded_",
                                "x"}),
    [](const testing::TestParamInfo<CraftedCase>& info) { return info.param.Name; });

TEST_F(GetCommand, NameWithNulByteIsAWriteErrorAndWritesNothing) {
  std::string name("a\0b.txt", 7);
  ProcessOutput got = get(upload(WritePayloadJson({name, "secret"})));
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(CollapseBars(got.Stdout), std::string(kBarsThenDecrypting) +
                                          "Done.\nError writing file: open downloaded_" + name +
                                          ": Invalid argument\n");
  EXPECT_EQ(entriesOf(recipient_.path()), std::vector<std::string>{});
}

TEST_F(GetCommand, UnwritableOutputIsAWriteError) {
  // A directory of the output name cannot be opened for writing.
  fs::create_directory(received("downloaded_a.txt"));
  ProcessOutput got = get(send("a.txt", "abc"));
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) +
                "Done.\nError writing file: open downloaded_a.txt: Is a directory\n");
}

}  // namespace
}  // namespace glimra::client
