#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/exchange_support.hpp"
#include "test_support/daemon.hpp"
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

TEST_F(SendCommand, PrintsIdKeyAndCommandAfterTwoFullBars) {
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

TEST_F(SendCommand, FileOfExactlyTheLimitPassesButDaemonCapRefusesItsEnvelope) {
  std::string path = writeFile("ten.bin", std::string(10485760, 'T'));
  ProcessOutput sent = RunSend(daemon_.BaseUrl(), path, sender_.path());
  EXPECT_EQ(sent.ExitStatus, 1);
  // The upload stops short of its total, so the server-error line begins with a line break.
  std::string transcript = CollapseBars(sent.Stdout);
  std::string expected_start =
      "Reading ten.bin...\nEncrypting... Done.\nUploading to Dead Drop...\n[...]"
      "\nServer Error: 413 ";
  EXPECT_TRUE(transcript.starts_with(expected_start)) << transcript;
  EXPECT_EQ(transcript.find('\n', expected_start.size()), transcript.size() - 1) << transcript;
  EXPECT_TRUE(daemon_.WaitForLog("Upload rejected: too large")) << daemon_.Log();
  EXPECT_EQ(storedItems(), 0u);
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

}  // namespace
}  // namespace glimra::client
