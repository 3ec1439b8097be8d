#include "client/send.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/exchange_support.hpp"
#include "common/drop_facts.hpp"
#include "test_support/daemon.hpp"
#include "test_support/files.hpp"
#include "test_support/scripted_server.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

namespace fs = std::filesystem;

// A daemon with its default upload cap and a sender's working directory.
class SendCommand : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Ready()); }

  std::string writeFile(const std::string& name, const std::string& contents) {
    std::string path = sender_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::size_t storedItems() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(daemon_.StoragePath())) {
      ++count;
    }
    return count;
  }

  TestDaemon daemon_;
  TempDir sender_;
};

TEST_F(SendCommand, PrintsIdKeyExpiryAndCommandAfterAFullBar) {
  fs::create_directory(sender_.path() + "/notes");
  writeFile("notes/a.txt", "abc");
  ProcessOutput sent = RunSend(daemon_.BaseUrl(), "notes/a.txt", sender_.path());
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value()) << sent.Stdout;
  EXPECT_EQ(CollapseBars(sent.Stdout), SendTranscript("a.txt", *drop));
  EXPECT_EQ(sent.Stderr, "");
  EXPECT_EQ(drop->Id.size(), 36u);
  EXPECT_EQ(drop->Key.size(), 44u);
  EXPECT_TRUE(drop->Key.ends_with("="));
  // The daemon stored the envelope text of 34 bytes of payload JSON, never the name or bytes.
  EXPECT_TRUE(daemon_.WaitForLog("Stored new item: " + drop->Id + " (84 bytes)")) << daemon_.Log();
}

TEST_F(SendCommand, SameFileTwiceGivesDifferentIdsAndKeys) {
  std::string path = writeFile("twice.txt", "same bytes");
  std::optional<SentDrop> first =
      ParseSentDrop(RunSend(daemon_.BaseUrl(), path, sender_.path()).Stdout);
  std::optional<SentDrop> second =
      ParseSentDrop(RunSend(daemon_.BaseUrl(), path, sender_.path()).Stdout);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Id, second->Id);
  EXPECT_NE(first->Key, second->Key);
}

// The largest drop a sender makes: a file of the limit whose 255-byte name escapes to the longest
// text. A daemon on its default cap takes it; a smaller cap refuses it on its declared length
// before any of the body is sent, and the sender learns both sizes.
TEST(SendSizes, TheLargestDropMeetsEachCap) {
  TempDir sender;
  const std::string name(kMaxNameLength, '<');  // Each "<" is written \u003c in the payload.
  const std::string contents(kMaxPlaintextSize, 'T');
  std::ofstream(sender.path() + "/" + name, std::ios::binary) << contents;
  struct Case {
    const char* Settings;
    int ExitStatus;
  };
  const Case cases[] = {
      {"", 0},                                   // The default cap.
      {R"("max_file_size": 20971520)", 0},       // 20 MiB.
      {R"("max_file_size": 1048576)", 1},        // 1 MiB.
      {R"("max_file_size": 10485760)", 1},       // The file's own size: too small for its seal.
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Settings);
    TestDaemon daemon(*test.Settings ? std::string(test.Settings) : ShippedSettings());
    ASSERT_TRUE(daemon.Ready());
    ProcessOutput sent = RunSend(daemon.BaseUrl(), name, sender.path());
    EXPECT_EQ(sent.ExitStatus, test.ExitStatus);
    if (test.ExitStatus == 0) {
      std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
      ASSERT_TRUE(drop.has_value()) << sent.Stdout;
      EXPECT_TRUE(daemon.WaitForLog("Stored new item: " + drop->Id + " (" +
                                    std::to_string(kMaxSealedSize) + " bytes)"))
          << daemon.Log();
      TempDir recipient;
      ProcessOutput got = RunGet(daemon.BaseUrl(), drop->Id, drop->Key, recipient.path());
      ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
      // "downloaded_" and 255 bytes make a name longer than any file's, so get keeps it under
      // a name of its own and says so.
      std::vector<std::string> saved = DirectoryEntries(recipient.path());
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_NE(got.Stdout.find("Saved as: " + saved[0]), std::string::npos) << got.Stdout;
      EXPECT_TRUE(ReadWholeFile(recipient.path() + "/" + saved[0]) == contents);
      continue;
    }
    std::string cap = std::string(test.Settings).substr(std::string(test.Settings).find(": ") + 2);
    // No bar at all: the body was never read, let alone sent.
    EXPECT_EQ(sent.Stdout, "Reading " + name +
                               "...\nEncrypting... Done.\nUploading to Dead Drop...\n"
                               "\nServer Error: 413 Payload Too Large\n"
                               "The sealed drop is " +
                               std::to_string(kMaxSealedSize) +
                               " bytes; this server takes at most " + cap + " bytes.\n");
    EXPECT_TRUE(daemon.WaitForLog("Upload rejected: too large")) << daemon.Log();
    EXPECT_TRUE(fs::is_empty(daemon.StoragePath()));
  }
}

// What an upload carries and prints with a daemon that knows the new headers, and with one that
// knows none of them (a stand-in that answers as the first daemons did).
TEST(SendToOlderDaemon, UploadsTheSameWayAndLeavesOutTheExpiryLine) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  struct Case {
    const char* Name;
    std::string Reply;
    const char* Expires;  // What the sender prints after "Expires: ", up to " (in".
  };
  const Case cases[] = {
      {"older daemon", "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n" + id, ""},
      {"newer daemon",
       "HTTP/1.1 200 OK\r\nX-Glimra-Expires: 2030-01-02T03:04:05Z\r\nContent-Length: 36\r\n\r\n" +
           id,
       "2030-01-02 03:04:05 UTC"},
      {"unreadable expiry",
       "HTTP/1.1 200 OK\r\nX-Glimra-Expires: soon\r\nContent-Length: 36\r\n\r\n" + id, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedServer server({test.Reply});
    ProcessOutput sent = RunGlimraInShell("export TZ=UTC;", {"send", "-file", "a.txt", "-host", server.Url("")},
                                          sender.path());
    ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    ASSERT_TRUE(drop.has_value()) << sent.Stdout;
    EXPECT_EQ(drop->Expires.substr(0, drop->Expires.find(" (in")), test.Expires);
    if (*test.Expires != '\0') {
      EXPECT_TRUE(drop->Expires.ends_with(")")) << drop->Expires;
    }
    // The stand-in answers before the body, which is then never read, so no bar is drawn.
    std::string expected = SendTranscript("a.txt", *drop);
    expected.erase(expected.find("[100.00]\n"), 9);
    EXPECT_EQ(CollapseBars(sent.Stdout), expected);
    // The request declares the sealed length (84 bytes for a 3-byte file called a.txt), asks to
    // continue, and carries the verifier but never the key.
    const std::string& request = server.Requests().at(0);
    EXPECT_NE(request.find("\r\nContent-Length: 84\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Transfer-Encoding"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nX-Glimra-Verifier: "), std::string::npos) << request;
    EXPECT_EQ(request.find(drop->Key), std::string::npos) << request;
  }
}

TEST_F(SendCommand, ExpiresAsksForAShorterLifeAndTheDropIsGoneAfterIt) {
  std::string path = writeFile("brief.txt", "brief");
  ProcessOutput sent =
      RunProcess({GlimraBinary(), "send", "-file", path, "-expires", "2s", "-host",
                  daemon_.BaseUrl()},
                 sender_.path(), kClientTimeout);
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value()) << sent.Stdout;
  // Cut to the whole second, the life left is one or two seconds.
  EXPECT_TRUE(drop->Expires.ends_with(" (in 1s)") || drop->Expires.ends_with(" (in 2s)"))
      << drop->Expires;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  TempDir recipient;
  ProcessOutput got = RunGet(daemon_.BaseUrl(), drop->Id, drop->Key, recipient.path());
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_EQ(got.Stdout,
            "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");
  EXPECT_EQ(storedItems(), 0u);

  // A lifetime that is no duration is refused before anything is read.
  for (const char* bad : {"1d", "0", "-5m", "soon"}) {
    ProcessOutput refused = RunProcess(
        {GlimraBinary(), "send", "-file", path, "-expires", bad, "-host", daemon_.BaseUrl()},
        sender_.path(), kClientTimeout);
    EXPECT_EQ(refused.ExitStatus, 1) << bad;
    EXPECT_EQ(refused.Stdout,
              "Error: -expires takes a duration above zero, such as 90m, 2h or 1h30m\n")
        << bad;
  }
}

TEST_F(SendCommand, OneByteOverTheLimitIsRefusedBeforeAnyRequest) {
  std::string path = sender_.path() + "/over.bin";
  { std::ofstream(path, std::ios::binary) << ""; }
  fs::resize_file(path, 10485761);
  ProcessOutput sent = RunSend(daemon_.BaseUrl(), path, sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_EQ(sent.Stdout, "Error: File exceeds 10MB limit.\n");
  EXPECT_EQ(sent.Stderr, "");
}

TEST_F(SendCommand, MissingFileIsReportedWithoutAnyRequest) {
  // The host names a port nothing listens on: had a request been made, it would have failed.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ProcessOutput sent = RunSend(nowhere, "missing.txt", sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_EQ(sent.Stdout, "Error: File not found: stat missing.txt: No such file or directory\n");
  EXPECT_EQ(sent.Stderr, "");
}

TEST_F(SendCommand, DirectoryPassesTheChecksButCannotBeRead) {
  fs::create_directory(sender_.path() + "/folder");
  ProcessOutput sent = RunSend(daemon_.BaseUrl(), "folder", sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_EQ(sent.Stdout,
            "Reading folder...\nError: Cannot read file: read folder: Is a directory\n");
  EXPECT_EQ(storedItems(), 0u);
}

TEST_F(SendCommand, NoDaemonAtHostIsAConnectionErrorAfterAnEmptyLine) {
  std::string path = writeFile("a.txt", "abc");
  std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ProcessOutput sent = RunSend(nowhere, path, sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  std::string expected_start =
      "Reading a.txt...\nEncrypting... Done.\nUploading to Dead Drop...\n"
      "\nConnection error: Post \"" +
      nowhere + "/upload\": ";
  EXPECT_TRUE(sent.Stdout.starts_with(expected_start)) << sent.Stdout;
  EXPECT_GT(sent.Stdout.size(), expected_start.size() + 1);
  EXPECT_TRUE(sent.Stdout.ends_with("\n"));
  EXPECT_EQ(sent.Stdout.find('\n', expected_start.size()), sent.Stdout.size() - 1);
}

TEST_F(SendCommand, TrailingSlashOnTheHostIsDropped) {
  std::string path = writeFile("a.txt", "abc");
  ProcessOutput sent = RunSend(daemon_.BaseUrl() + "/", path, sender_.path());
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  EXPECT_EQ(storedItems(), 1u);
}

// The link leads to the daemon's web page: it is printed only when the daemon serves the page,
// and either way the drop is made and the send succeeds.
TEST(SendLink, PrintsTheLinkOnlyWhenTheDaemonServesThePage) {
  struct Case {
    const char* Name;
    std::string Settings;
    bool Link;
  };
  const Case cases[] = {
      {"page on", ShippedSettings() + R"(, "web": true)", true},
      {"page off", ShippedSettings(), false},
  };
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    TestDaemon daemon(test.Settings);
    ASSERT_TRUE(daemon.Ready());
    // A trailing slash on the host does not double in the link.
    ProcessOutput sent = RunProcess(
        {GlimraBinary(), "send", "-file", "a.txt", "-link", "-host", daemon.BaseUrl() + "/"},
        sender.path(), kClientTimeout);
    ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    ASSERT_TRUE(drop.has_value()) << sent.Stdout;
    std::string ending = test.Link
                             ? "\nOr open in a browser:\n" + daemon.BaseUrl() + "/#id=" + drop->Id +
                                   "&key=" + drop->Key + "\n"
                             : "\nNo browser link: this daemon does not serve the web page.\n";
    EXPECT_EQ(CollapseBars(sent.Stdout), SendTranscript("a.txt", *drop) + ending);
    EXPECT_TRUE(daemon.WaitForLog("Stored new item: " + drop->Id)) << daemon.Log();
  }
}

// The daemon is asked with a HEAD of its root once the upload is stored; anything but a 200,
// including no reply at all, means no page, and never fails the send. A failed upload asks
// nothing more.
TEST(SendLink, AsksWithAHeadOfTheRootAfterTheUpload) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  const std::string stored = "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n" + id;
  const std::string no_link = "\nNo browser link: this daemon does not serve the web page.\n";
  struct Case {
    const char* Name;
    std::vector<std::string> Replies;
    int ExitStatus;
    std::string Ending;  // "link": the link to the drop.
  };
  const std::vector<Case> cases = {
      // A HEAD reply declares its length but sends no body; none is waited for.
      {"page served", {stored, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"}, 0, "link"},
      {"no page", {stored, "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n"}, 0, no_link},
      {"page asked for a password", {stored, "HTTP/1.1 401 Unauthorized\r\n\r\n"}, 0, no_link},
      {"no reply to the HEAD", {stored, ""}, 0, no_link},
      {"upload refused",
       {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"},
       1,
       "\nServer Error: 500 Oops\n"},
  };
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedServer server(test.Replies);
    // Were a HEAD sent after a refused upload, nobody would answer it and the run would time out.
    ProcessOutput sent =
        RunProcess({GlimraBinary(), "send", "-file", "a.txt", "-link", "-host", server.Url("/")},
                   sender.path(), kClientTimeout);
    EXPECT_EQ(sent.ExitStatus, test.ExitStatus) << sent.Stdout;
    std::string ending = test.Ending;
    if (ending == "link") {
      std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
      ASSERT_TRUE(drop.has_value()) << sent.Stdout;
      ending = "\nOr open in a browser:\n" + server.Url("/#id=") + id + "&key=" + drop->Key + "\n";
    }
    EXPECT_TRUE(sent.Stdout.ends_with(ending)) << sent.Stdout;
    const std::vector<std::string>& requests = server.Requests();
    ASSERT_EQ(requests.size(), test.Replies.size());
    if (requests.size() > 1) {
      EXPECT_TRUE(requests[1].starts_with("HEAD / HTTP/1.1\r\n")) << requests[1];
    }
  }
}

TEST(DropLinkUrl, JoinsHostIdAndKeyInTheFragment) {
  const std::array<std::array<const char*, 2>, 3> cases = {{
      {"http://h:8080", "http://h:8080/#id=I&key=K="},
      {"https://drop.example/", "https://drop.example/#id=I&key=K="},
      {"http://h/base//", "http://h/base/#id=I&key=K="},
  }};
  for (const auto& [host, link] : cases) EXPECT_EQ(client::DropLinkUrl(host, "I", "K="), link);
}

TEST_F(SendCommand, EndlessDeviceIsRefusedWithTheLimit) {
  ProcessOutput sent = RunSend(daemon_.BaseUrl(), "/dev/zero", sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_EQ(sent.Stdout, "Reading zero...\nError: File exceeds 10MB limit.\n");
  EXPECT_EQ(storedItems(), 0u);
}

TEST_F(SendCommand, PipeIsSentWhole) {
  ProcessOutput sent =
      RunGlimraInShell("printf 'piped bytes' |",
                       {"send", "-file", "/dev/stdin", "-host", daemon_.BaseUrl()}, sender_.path());
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value());
  EXPECT_EQ(CollapseBars(sent.Stdout), SendTranscript("stdin", *drop));
  TempDir recipient;
  ProcessOutput got = RunGet(daemon_.BaseUrl(), drop->Id, drop->Key, recipient.path());
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(ReadWholeFile(recipient.path() + "/downloaded_stdin"), "piped bytes");
}

struct PipeCase {
  const char* Name;
  std::size_t Bytes;
  std::string Transcript;  // How it starts, bars collapsed.
};

// A pipe's bytes are counted as they arrive and kept in a temporary file that leaves nothing
// behind: the limit itself passes (and the daemon's default cap takes it), one byte more is
// refused.
TEST_F(SendCommand, PipeIsMeasuredAgainstTheLimitInATemporaryFile) {
  const PipeCase cases[] = {
      {"exactly the limit", 10485760,
       "Reading stdin...\nEncrypting... Done.\nUploading to Dead Drop...\n[100.00]\n\n"
       "[SECURE DROP CREATED]\n"},
      {"one byte over", 10485761, "Reading stdin...\nError: File exceeds 10MB limit.\n"},
  };
  for (const PipeCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TempDir temporary;
    ProcessOutput sent = RunGlimraInShell(
        "export TMPDIR='" + temporary.path() + "'; head -c " + std::to_string(test.Bytes) +
            " /dev/zero |",
        {"send", "-file", "/dev/stdin", "-host", daemon_.BaseUrl()}, sender_.path());
    EXPECT_EQ(sent.ExitStatus, test.Bytes == 10485760 ? 0 : 1);
    EXPECT_TRUE(CollapseBars(sent.Stdout).starts_with(test.Transcript)) << sent.Stdout;
    EXPECT_EQ(sent.Stderr, "");
    EXPECT_EQ(DirectoryEntries(temporary.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(storedItems(), 1u);
}

TEST_F(SendCommand, TemporaryFileThatCannotBeMadeOrWrittenIsReported) {
  TempDir temporary;
  const std::string missing = sender_.path() + "/missing";
  const std::array<std::array<std::string, 2>, 2> cases = {{
      {"export TMPDIR='" + missing + "'; printf 'piped bytes' |",
       "open " + missing + ": No such file or directory"},
      // A file-size limit of 64 blocks (32 KiB or 64 KiB, as the shell counts them).
      {"export TMPDIR='" + temporary.path() + "'; ulimit -f 64; head -c 200000 /dev/zero |",
       "write " + temporary.path() + ": File too large"},
  }};
  for (const auto& [before, cause] : cases) {
    SCOPED_TRACE(before);
    ProcessOutput sent = RunGlimraInShell(
        before, {"send", "-file", "/dev/stdin", "-host", daemon_.BaseUrl()}, sender_.path());
    EXPECT_EQ(sent.ExitStatus, 1);
    EXPECT_EQ(sent.Stdout, "Reading stdin...\nError: Cannot spool the input: " + cause + "\n");
  }
  EXPECT_EQ(DirectoryEntries(temporary.path()), std::vector<std::string>{});
  EXPECT_EQ(storedItems(), 0u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under an address-space limit that leaves room to start and to seal piece by piece, but not to
// hold the limit's worth of a pipe in memory, a pipe or a device ends with a message, never with
// an abort. (The sanitizers reserve far more address space than any such limit.)
TEST(SendMemory, PipesAndDevicesAreNotHeldInMemory) {
  constexpr int kAddressSpaceKiB = 30000;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::array<std::array<std::string, 3>, 4> cases = {{
      {"", "/dev/zero", "Reading zero...\nError: File exceeds 10MB limit.\n"},
      {"head -c 11000000 /dev/zero |", "/dev/stdin",
       "Reading stdin...\nError: File exceeds 10MB limit.\n"},
      {"head -c 5000000 /dev/urandom |", "/dev/stdin",
       "Reading stdin...\nEncrypting... Done.\nUploading to Dead Drop...\n\nConnection error: "},
      // A regular file of the same size is sealed piece by piece from the start.
      {"head -c 5000000 /dev/urandom > five.bin;", "five.bin",
       "Reading five.bin...\nEncrypting... Done.\nUploading to Dead Drop...\n\nConnection error: "},
  }};
  TempDir sender;
  const std::string limit = "ulimit -v " + std::to_string(kAddressSpaceKiB) + "; ";
  if (RunGlimraInShell(limit, {"-version"}, sender.path()).ExitStatus != 0) {
    GTEST_SKIP() << "the program's libraries alone take more address space here";
  }
  for (const auto& [before, file, transcript] : cases) {
    SCOPED_TRACE(before + file);
    ProcessOutput sent =
        RunGlimraInShell(limit + before, {"send", "-file", file, "-host", nowhere}, sender.path());
    EXPECT_EQ(sent.ExitStatus, 1) << sent.Stderr;
    EXPECT_TRUE(CollapseBars(sent.Stdout).starts_with(transcript)) << sent.Stdout;
  }
}
#endif

struct ReplyCase {
  const char* Name;
  std::string Reply;
  std::string Ending;  // What the transcript ends with after the upload's bars.
};

// Whatever answers the upload, only an item id is printed as one, and nothing the server sent
// reaches the terminal unescaped.
TEST(SendReplies, OnlyAnItemIdIsTakenAndRepliesAreEscaped) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  const ReplyCase cases[] = {
      {"an item id", "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n" + id, "ID:  " + id},
      {"an item id and a line break", "HTTP/1.1 200 OK\r\nContent-Length: 37\r\n\r\n" + id + "\n",
       "ID:  " + id},
      {"a forged key line", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nx\nKEY: forged\x1b[2J",
       "\nServer Error: unexpected reply\n"},
      {"an upper-case id",
       "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n0B3C1F9E-6A57-4D43-9A3E-5A0AD3C2F001",
       "\nServer Error: unexpected reply\n"},
      {"an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "\nServer Error: unexpected reply\n"},
      {"a body longer than any reply",
       "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'i'),
       "\nServer Error: unexpected reply\n"},
      {"a status line that sets the window title",
       "HTTP/1.1 500 Oops\x1b]0;owned\x07\r\nContent-Length: 0\r\n\r\n",
       "\nServer Error: 500 Oops\\x1b]0;owned\\x07\n"},
  };
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  for (const ReplyCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedServer server({test.Reply});
    ProcessOutput sent = RunSend(server.Url(""), "a.txt", sender.path());
    EXPECT_EQ(sent.ExitStatus, test.Ending.starts_with("ID:") ? 0 : 1);
    if (test.Ending.starts_with("ID:")) {
      EXPECT_NE(sent.Stdout.find("\n" + test.Ending + "\n"), std::string::npos) << sent.Stdout;
    } else {
      EXPECT_TRUE(sent.Stdout.ends_with(test.Ending)) << sent.Stdout;
    }
    EXPECT_EQ(sent.Stdout.find("forged"), std::string::npos);
  }
}

}  // namespace
}  // namespace glimra::client
