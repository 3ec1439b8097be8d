#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/exchange_support.hpp"
#include "client/payload_writer.hpp"
#include "crypto/envelope.hpp"
#include "test_support/daemon.hpp"
#include "test_support/files.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/scripted_server.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

namespace fs = std::filesystem;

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

  // The entries of the recipient's directory; a leftover private file would show here.
  std::vector<std::string> recipientEntries() const { return DirectoryEntries(recipient_.path()); }

  // A cap that takes the envelope text of the largest file.
  TestDaemon daemon_{R"("max_file_size": 20000000, "retention": "24h")"};
  TempDir sender_;
  TempDir recipient_;
};

std::string binaryContents(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 generator(7);
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// A case names its contents, text or a count of random bytes, rather than holding them: every
// test process registers every case, and ten megabytes made at registration cost each of them.
struct RoundTripCase {
  const char* Name;
  std::string Filename;
  std::string Text;
  std::size_t RandomSize = 0;

  std::string contents() const { return RandomSize == 0 ? Text : binaryContents(RandomSize); }
};

void PrintTo(const RoundTripCase& test, std::ostream* out) { *out << test.Name; }

class RoundTrip : public GetCommand, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, SavesTheSentFileUnderDownloadedName) {
  const RoundTripCase& test = GetParam();
  const std::string contents = test.contents();
  SentDrop drop = send(test.Filename, contents);
  // An existing file of the output name is overwritten, not appended to.
  std::string output = received("downloaded_" + test.Filename);
  std::ofstream(output, std::ios::binary) << std::string(100000, '#');

  ProcessOutput got = get(drop);
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(CollapseBars(got.Stdout), std::string(kBarsThenDecrypting) +
                                          "Done.\n\n[SUCCESS] Saved as: downloaded_" +
                                          test.Filename + "\n");
  EXPECT_EQ(got.Stderr, "");
  EXPECT_EQ(ReadWholeFile(output), contents);
  // The file was there with mode 0644 or so; what replaced it is the recipient's alone.
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  // The drop was taken: a second get finds nothing.
  ProcessOutput again = get(drop);
  EXPECT_EQ(again.ExitStatus, 1);
  EXPECT_EQ(again.Stdout,
            "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, RoundTrip,
    testing::Values(RoundTripCase{"Text", "notes.txt", "hello world\nsecond line\n"},
                    RoundTripCase{"Binary", "blob.bin", "", 70000},
                    RoundTripCase{"Empty", "empty", ""}, RoundTripCase{"OneByte", "one", "1"},
                    // The sender reads 49152-byte pieces.
                    RoundTripCase{"OnePiece", "piece.bin", "", 49152},
                    RoundTripCase{"ThreePieces", "pieces.bin", "", 3 * 49152},
                    RoundTripCase{"LargestFile", "ten.bin", "", 10485760}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.Name; });

// A key of the right form but for another drop (or of another AES length) does not match the
// drop's verifier: the daemon keeps the drop, and the right key still opens it.
TEST_F(GetCommand, WrongKeyOfTheRightFormLeavesTheDropForTheRightKey) {
  SentDrop drop = send("a.txt", "abc");
  SentDrop other = send("b.txt", "abc");
  for (const std::string& wrong : {other.Key, std::string("AAAAAAAAAAAAAAAAAAAAAA==")}) {
    ProcessOutput got = get(SentDrop{drop.Id, wrong});
    EXPECT_EQ(got.ExitStatus, 1);
    EXPECT_EQ(got.Stdout,
              "Connecting to Dead Drop...\n"
              "Error: The key does not match this drop; it is still on the server.\n");
    EXPECT_EQ(recipientEntries(), std::vector<std::string>{});
  }
  ProcessOutput right = get(drop);
  ASSERT_EQ(right.ExitStatus, 0) << right.Stdout;
  EXPECT_EQ(ReadWholeFile(received("downloaded_a.txt")), "abc");
  // Neither the key nor the token reached the daemon's log.
  EXPECT_EQ(daemon_.Log().find(drop.Key), std::string::npos);
}

// A drop uploaded without a verifier (by an older sender) is taken as before: a wrong key burns
// it, and the failure shows only once the envelope does not open.
TEST_F(GetCommand, WrongKeyTakesADropSentWithoutAVerifier) {
  SentDrop drop = upload(R"({"filename":"a.txt","data":"YWJj"})");
  SentDrop other = send("b.txt", "abc");
  ProcessOutput got = get(SentDrop{drop.Id, other.Key});
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) + "\nError: Decryption failed. Incorrect key?\n");
  EXPECT_EQ(get(drop).ExitStatus, 1);  // Already taken.
  EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{});
}

struct KeyCase {
  const char* Name;
  // The key text, made from the drop's own key text.
  std::string (*Mistype)(const std::string& key);
};

void PrintTo(const KeyCase& test, std::ostream* out) { *out << test.Name; }

class MistypedKey : public GetCommand, public testing::WithParamInterface<KeyCase> {};

TEST_P(MistypedKey, IsRefusedBeforeTheDropIsTaken) {
  SentDrop drop = send("a.txt", "abc");
  ProcessOutput got = get(SentDrop{drop.Id, GetParam().Mistype(drop.Key)});
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(got.Stdout, "Error: Invalid key format.\n");
  EXPECT_EQ(recipientEntries(), std::vector<std::string>{});
  // The drop is still there for the right key.
  ProcessOutput again = get(drop);
  EXPECT_EQ(again.ExitStatus, 0) << again.Stdout;
  EXPECT_EQ(ReadWholeFile(received("downloaded_a.txt")), "abc");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MistypedKey,
    testing::Values(
        KeyCase{"OneCharacterShort", [](const std::string& key) { return key.substr(1); }},
        KeyCase{"CharacterOutsideAlphabet",
                // Appended: g++ 12 at -O3 warns wrongly (-Wrestrict) on `"*" + key.substr(1)`.
                [](const std::string& key) { return std::string("*").append(key, 1); }},
        KeyCase{"MissingPadding",
                [](const std::string& key) { return key.substr(0, key.size() - 1); }},
        KeyCase{"SevenBytes", [](const std::string&) { return std::string("AAAAAAAAAA=="); }},
        KeyCase{"ThirtyThreeBytes",
                [](const std::string&) { return crypto::EncodeKeyText(std::string(33, 'k')); }}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.Name; });

TEST_F(GetCommand, KeyOfAnotherAesLengthIsTriedAndFailsAfterTakingAnOlderSendersDrop) {
  SentDrop drop = upload(R"({"filename":"a.txt","data":"YWJj"})");
  ProcessOutput got = get(SentDrop{drop.Id, "AAAAAAAAAAAAAAAAAAAAAA=="});
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) + "\nError: Decryption failed. Incorrect key?\n");
  EXPECT_TRUE(daemon_.WaitForLog("Item retrieved and burned: " + drop.Id));
  EXPECT_EQ(recipientEntries(), std::vector<std::string>{});
}

TEST_F(GetCommand, KeyDashIsReadFromStandardInput) {
  SentDrop drop = send("a.txt", "abc");
  ProcessOutput got = RunGlimraInShell(
      "printf '%s\\r\\n' '" + drop.Key + "' |",
      {"get", "-id", drop.Id, "-key", "-", "-host", daemon_.BaseUrl()}, recipient_.path());
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(ReadWholeFile(received("downloaded_a.txt")), "abc");

  // An empty line is no key: refused before the daemon is asked.
  SentDrop other = send("b.txt", "bcd");
  ProcessOutput empty = RunGlimraInShell(
      "printf '\\n' |", {"get", "-id", other.Id, "-key", "-", "-host", daemon_.BaseUrl()},
      recipient_.path());
  EXPECT_EQ(empty.ExitStatus, 1);
  EXPECT_EQ(empty.Stdout, "Error: Invalid key format.\n");
  EXPECT_EQ(get(other).ExitStatus, 0);
}

TEST_F(GetCommand, OpensDropsSealedByTheEarlierCode) {
  for (const EnvelopeFixture& fixture : EnvelopeFixtures()) {
    if (std::string_view(fixture.Name) != "payload_record" &&
        std::string_view(fixture.Name) != "legacy_text_aes128") {
      continue;
    }
    SCOPED_TRACE(fixture.Name);
    RawResponse stored = HttpRequest(daemon_.Port(), "POST", "/upload", FixtureEnvelope(fixture));
    ASSERT_EQ(stored.Status, 200);
    ProcessOutput got = get(SentDrop{stored.Body, fixture.KeyText});
    ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
    if (fixture.Filename != nullptr) {
      EXPECT_EQ(ReadWholeFile(received("downloaded_" + std::string(fixture.Filename))),
                FixtureBytes(fixture));
    } else {
      EXPECT_TRUE(got.Stdout.ends_with("Legacy text format detected.\n" + FixtureBytes(fixture)))
          << got.Stdout;
    }
  }
}

TEST_F(GetCommand, NoDaemonAtHostIsAConnectionErrorWithoutAnEmptyLine) {
  std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  ProcessOutput got =
      RunGet(nowhere, id, crypto::EncodeKeyText(std::string(32, 'k')), recipient_.path());
  EXPECT_EQ(got.ExitStatus, 1);
  std::string expected_start =
      "Connecting to Dead Drop...\nConnection error: Get \"" + nowhere + "/download/" + id + "\": ";
  EXPECT_TRUE(got.Stdout.starts_with(expected_start)) << got.Stdout;
  EXPECT_EQ(got.Stdout.find('\n', expected_start.size()), got.Stdout.size() - 1) << got.Stdout;
}

TEST_F(GetCommand, LegacyTextIsShownWithItsControlCharactersEscaped) {
  // Lines and tabs stay; a window title, a carriage return over a forged line and other controls
  // do not reach the terminal as they are. Bytes that are not UTF-8 stay as they are.
  std::string text = "plain words, not a record\n\tindented\x1b]0;title\x07\rKEY: forged\x01\xff";
  std::string shown =
      "plain words, not a record\n\tindented\\x1b]0;title\\x07\\x0dKEY: forged\\x01\xff";
  ProcessOutput got = get(upload(text));
  EXPECT_EQ(got.ExitStatus, 0);
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) + "\nWarning: Legacy text format detected.\n" + shown);
  EXPECT_EQ(recipientEntries(), std::vector<std::string>{});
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
  EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{test.SavedAs});
  EXPECT_EQ(ReadWholeFile(received(test.SavedAs)), test.Contents);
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

// A name with format characters keeps them on disk; the success line shows them escaped, so that
// "txt.exe" cannot pass for "exe.txt" and nothing hides in the name.
TEST_F(GetCommand, FormatCharactersOfTheNameAreShownEscapedAndKeptOnDisk) {
  const std::string name = "report\xe2\x80\xaetxt.exe\xe2\x80\x8b\xf3\xa0\x80\x81";
  ProcessOutput got = get(upload(WritePayloadJson({name, "data"})));
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(CollapseBars(got.Stdout),
            std::string(kBarsThenDecrypting) +
                "Done.\n\n[SUCCESS] Saved as: downloaded_report\\u202etxt.exe\\u200b\\U000e0001\n");
  EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{"downloaded_" + name});
  EXPECT_EQ(ReadWholeFile(received("downloaded_" + name)), "data");
}

// The success line when the file could not take its own name: the fallback it took and why.
struct Fallback {
  std::string Name;
  std::string Reason;
};

std::optional<Fallback> parseFallback(const std::string& transcript) {
  constexpr std::string_view kSaved = "[SUCCESS] Saved as: ";
  std::size_t start = transcript.find(kSaved);
  if (start == std::string::npos || !transcript.ends_with(")\n")) return std::nullopt;
  start += kSaved.size();
  std::size_t open = transcript.find(" (", start);
  if (open == std::string::npos) return std::nullopt;
  return Fallback{transcript.substr(start, open - start),
                  transcript.substr(open + 2, transcript.size() - open - 4)};
}

struct SaveCase {
  const char* Name;
  std::string Filename;
  // Prepares the recipient's directory; given it and a directory outside it.
  void (*Prepare)(const std::string& directory, const std::string& outside);
  // The reason the wanted name is refused, or empty when the file takes it.
  std::string Refused;
};

void PrintTo(const SaveCase& test, std::ostream* out) { *out << test.Name; }

class SaveTarget : public GetCommand, public testing::WithParamInterface<SaveCase> {};

// Whatever stands at the output name, the result is a complete file under a stated name, and no
// private file stays behind.
TEST_P(SaveTarget, EndsWithACompleteFileUnderAStatedName) {
  const SaveCase& test = GetParam();
  const std::string contents = binaryContents(100000);
  test.Prepare(recipient_.path(), sender_.path());
  ProcessOutput got = get(upload(WritePayloadJson({test.Filename, contents})));
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  std::string wanted = "downloaded_" + test.Filename;
  std::string saved_as = wanted;
  if (test.Refused.empty()) {
    EXPECT_EQ(CollapseBars(got.Stdout),
              std::string(kBarsThenDecrypting) + "Done.\n\n[SUCCESS] Saved as: " + wanted + "\n");
  } else {
    std::optional<Fallback> fallback = parseFallback(got.Stdout);
    ASSERT_TRUE(fallback.has_value()) << got.Stdout;
    EXPECT_TRUE(fallback->Name.starts_with("downloaded_drop-")) << fallback->Name;
    EXPECT_EQ(fallback->Reason, test.Refused);
    saved_as = fallback->Name;
  }
  struct stat status {};
  ASSERT_EQ(::lstat(received(saved_as).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_TRUE(ReadWholeFile(received(saved_as)) == contents);
  for (const std::string& entry : recipientEntries()) {
    EXPECT_FALSE(entry.starts_with(".glimra")) << entry;
  }
  // What a link pointed at is untouched.
  if (fs::exists(sender_.path() + "/victim")) {
    EXPECT_EQ(ReadWholeFile(sender_.path() + "/victim"), "keep me");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SaveTarget,
    testing::Values(
        SaveCase{"SymbolicLinkIsReplacedNotFollowed", "a.txt",
                 [](const std::string& directory, const std::string& outside) {
                   std::ofstream(outside + "/victim") << "keep me";
                   fs::create_symlink(outside + "/victim", directory + "/downloaded_a.txt");
                 },
                 ""},
        SaveCase{"DanglingLinkIsReplaced", "a.txt",
                 [](const std::string& directory, const std::string& outside) {
                   fs::create_symlink(outside + "/nothing", directory + "/downloaded_a.txt");
                 },
                 ""},
        SaveCase{"DirectoryAtTheName", "a.txt",
                 [](const std::string& directory, const std::string&) {
                   fs::create_directory(directory + "/downloaded_a.txt");
                 },
                 "rename downloaded_a.txt: Is a directory"},
        SaveCase{"NameTooLong", std::string(250, 'n'),
                 [](const std::string&, const std::string&) {},
                 "rename downloaded_" + std::string(250, 'n') + ": File name too long"},
        SaveCase{"NulByteInTheName", std::string("a\0b.txt", 7),
                 [](const std::string&, const std::string&) {}, "the name holds a NUL byte"}),
    [](const testing::TestParamInfo<SaveCase>& info) { return info.param.Name; });

TEST_F(GetCommand, WriteFailureLeavesNothingAndSaysTheDropWasTaken) {
  SentDrop drop = send("big.bin", binaryContents(200000));
  // A file-size limit of 64 blocks (32 KiB or 64 KiB, as the shell counts them) stops the writes.
  ProcessOutput got = RunGlimraInShell(
      "ulimit -f 64;", {"get", "-id", drop.Id, "-key", drop.Key, "-host", daemon_.BaseUrl()},
      recipient_.path());
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_NE(got.Stdout.find("\nError: The drop was taken and could not be saved: write "),
            std::string::npos)
      << got.Stdout;
  EXPECT_TRUE(got.Stdout.ends_with(": File too large\n")) << got.Stdout;
  EXPECT_EQ(recipientEntries(), std::vector<std::string>{});
}

TEST_F(GetCommand, DirectoryThatTakesNoFileIsReportedBeforeTheDropIsTaken) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  SentDrop drop = send("a.txt", "abc");
  fs::permissions(recipient_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  ProcessOutput got = get(drop);
  fs::permissions(recipient_.path(), fs::perms::owner_all);
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_TRUE(got.Stdout.starts_with("Error: Cannot write in the working directory: open "))
      << got.Stdout;
  EXPECT_EQ(get(drop).ExitStatus, 0);
}

struct StatusCase {
  std::string StatusLine;
  std::string Message;  // The line after "Connecting to Dead Drop...".
};

// A daemon that failed (5xx) may still hold the drop, and so does one that refused the key (403);
// any other refusal means it is gone.
TEST(GetFromServer, StatusOfTheReplyChoosesTheMessage) {
  const std::string gone = "Error: File not found, expired, or already retrieved.\n";
  const StatusCase cases[] = {
      {"404 Not Found", gone},
      {"403 Forbidden", "Error: The key does not match this drop; it is still on the server.\n"},
      {"410 Gone", gone},
      {"204 No Content", gone},
      {"500 Internal Server Error",
       "Error: The server failed (500 Internal Server Error); the drop may still be there. Try "
       "again later.\n"},
      {"503 Service Unavailable",
       "Error: The server failed (503 Service Unavailable); the drop may still be there. Try again "
       "later.\n"},
      {"599 Odd",
       "Error: The server failed (599 Odd); the drop may still be there. Try again later.\n"},
      {"502 Bad\x1b]0;title\x07",
       "Error: The server failed (502 Bad\\x1b]0;title\\x07); the drop may still be there. Try "
       "again later.\n"},
  };
  const std::string key = crypto::EncodeKeyText(std::string(32, 'k'));
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  for (const StatusCase& test : cases) {
    SCOPED_TRACE(test.StatusLine);
    ScriptedServer server({"HTTP/1.1 " + test.StatusLine + "\r\nContent-Length: 0\r\n\r\n"});
    TempDir recipient;
    ProcessOutput got = RunGet(server.Url(""), id, key, recipient.path());
    EXPECT_EQ(got.ExitStatus, 1);
    EXPECT_EQ(got.Stdout, "Connecting to Dead Drop...\n" + test.Message);
    EXPECT_EQ(got.Stderr, "");
    EXPECT_EQ(DirectoryEntries(recipient.path()), std::vector<std::string>{});
    // The take carries the token derived from the key, never the key itself.
    const std::string& request = server.Requests().at(0);
    EXPECT_NE(request.find("\r\nX-Glimra-Token: "), std::string::npos) << request;
    EXPECT_EQ(request.find(key), std::string::npos) << request;
  }
}

struct HostileCase {
  const char* Name;
  std::string Reply;
  ScriptedServer::Then Then;
};

// A reply that stops short, or that would never end, is a connection error within the test's
// bound, and leaves nothing behind.
TEST(GetFromHostileServer, BrokenBodiesAreConnectionErrors) {
  const std::string key = crypto::EncodeKeyText(std::string(32, 'k'));
  const std::string text(400, 'A');
  const HostileCase cases[] = {
      {"body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + text,
       ScriptedServer::Then::kClose},
      {"connection cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + text,
       ScriptedServer::Then::kClose},
      {"huge declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n",
       ScriptedServer::Then::kSendForever},
      {"endless body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       ScriptedServer::Then::kSendForever},
  };
  for (const HostileCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedServer server({test.Reply}, test.Then);
    TempDir recipient;
    const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
    ProcessOutput got = RunGet(server.Url(""), id, key, recipient.path());
    EXPECT_EQ(got.ExitStatus, 1);
    const std::string error_start =
        "\nConnection error: Get \"" + server.Url("/download/" + id) + "\": ";
    std::size_t start = got.Stdout.find(error_start);
    ASSERT_NE(start, std::string::npos) << got.Stdout;
    EXPECT_EQ(got.Stdout.find('\n', start + error_start.size()), got.Stdout.size() - 1)
        << got.Stdout;
    EXPECT_EQ(got.Stdout.find("Decryption failed"), std::string::npos);
    EXPECT_EQ(DirectoryEntries(recipient.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace glimra::client
