#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/exchange_support.hpp"
#include "crypto/envelope.hpp"
#include "test_support/daemon.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

// A fixture for the end-to-end tests of the input and output options of send and get: a real
// daemon that serves the web page, a sender's and a recipient's working directory, and a
// directory outside both.
namespace glimra::client {

class DropExchange : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Ready()); }

  // Runs glimra with `arguments` in `directory` (the recipient's by default), without standard
  // input.
  ProcessOutput glimra(const std::vector<std::string>& arguments,
                       std::optional<std::string> directory = std::nullopt) const {
    std::vector<std::string> command = {GlimraBinary()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProcess(command, directory.value_or(recipient_.path()), kClientTimeout);
  }

  // Sends `contents` as a file called `name` with `send -link`; the drop and the link it printed.
  struct SentWithLink {
    SentDrop Drop;
    std::string Link;
  };
  SentWithLink send(const std::string& name, const std::string& contents) {
    std::ofstream(sender_.path() + "/" + name, std::ios::binary) << contents;
    ProcessOutput sent =
        glimra({"send", "-file", name, "-link", "-host", daemon_.BaseUrl()}, sender_.path());
    EXPECT_EQ(sent.ExitStatus, 0) << sent.Stdout;
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    EXPECT_TRUE(drop.has_value()) << sent.Stdout;
    constexpr std::string_view kLinkLine = "\nOr open in a browser:\n";
    std::size_t start = sent.Stdout.find(kLinkLine);
    EXPECT_NE(start, std::string::npos) << sent.Stdout;
    if (start == std::string::npos) return {drop.value_or(SentDrop{}), ""};
    start += kLinkLine.size();
    return {drop.value_or(SentDrop{}),
            sent.Stdout.substr(start, sent.Stdout.find('\n', start) - start)};
  }

  // Seals `plaintext` as a sender would and uploads the envelope text without a verifier, as an
  // older sender did, so that payloads no send mode makes can be fetched, and a wrong key takes
  // the drop before it fails to open.
  SentDrop upload(const std::string& plaintext) {
    Result<std::string> key = crypto::GenerateKey();
    EXPECT_TRUE(key.ok());
    Result<std::string> envelope = crypto::Encrypt(plaintext, key.value());
    EXPECT_TRUE(envelope.ok());
    RawResponse response = HttpRequest(daemon_.Port(), "POST", "/upload", envelope.value());
    EXPECT_EQ(response.Status, 200) << response.Body;
    return SentDrop{response.Body, crypto::EncodeKeyText(key.value())};
  }

  // Whether the drop is still on the daemon: a plain get in a fresh directory takes it.
  bool stillThere(const SentDrop& drop) const {
    TempDir elsewhere;
    return RunGet(daemon_.BaseUrl(), drop.Id, drop.Key, elsewhere.path()).ExitStatus == 0;
  }

  // How many items the daemon holds.
  std::size_t storedItems() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(daemon_.StoragePath())) {
      ++count;
    }
    return count;
  }

  std::string inRecipient(const std::string& name) const { return recipient_.path() + "/" + name; }

  // The names in the recipient's directory that a get makes for itself and must not leave.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const std::string& entry : DirectoryEntries(recipient_.path())) {
      if (entry.starts_with(".glimra")) found.push_back(entry);
    }
    return found;
  }

  TestDaemon daemon_{ShippedSettings() + R"(, "web": true)"};
  TempDir sender_;
  TempDir recipient_;
  TempDir outside_;
};

}  // namespace glimra::client
