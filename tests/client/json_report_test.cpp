// send -json and get -json: one JSON object on standard output and nothing else there, whatever
// happens.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/envelope_source.hpp"
#include "client/exchange_support.hpp"
#include "common/drop_facts.hpp"
#include "common/time_text.hpp"
#include "test_support/daemon.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

// The one line standard output holds, parsed; null when it is not exactly one JSON object.
boost::json::object parsedObject(const std::string& output) {
  if (output.empty() || output.back() != '\n' || output.find('\n') != output.size() - 1) return {};
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(output, error);
  if (error || !value.is_object()) return {};
  return value.as_object();
}

std::string text(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The drop as the object reports it opens with get: the id, the key and the command are the
// drop's, the link is there exactly when the daemon serves the page, the size is the sealed
// text's; the messages and the bar went to standard error.
TEST(SendJson, ReportsTheDropAsOneObject) {
  struct Case {
    const char* Name;
    bool Page;
    std::vector<std::string> More;
  };
  const Case cases[] = {
      {"page off", false, {}},
      {"page on, with -link and -expires", true, {"-link", "-expires", "1h"}},
      {"page on, with -qr", true, {"-qr"}},
  };
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    TestDaemon daemon(ShippedSettings() + (test.Page ? R"(, "web": true)" : ""));
    ASSERT_TRUE(daemon.Ready());
    std::vector<std::string> command = {GlimraBinary(), "send",           "-file", "a.txt",
                                        "-json",        "-host", daemon.BaseUrl()};
    command.insert(command.end(), test.More.begin(), test.More.end());
    const auto before = std::chrono::system_clock::now();
    ProcessOutput sent = RunProcess(command, sender.path(), kClientTimeout);
    ASSERT_EQ(sent.ExitStatus, 0) << sent.Stderr;
    boost::json::object drop = parsedObject(sent.Stdout);
    ASSERT_FALSE(drop.empty()) << sent.Stdout;

    const std::string id = text(drop, "id"), key = text(drop, "key");
    EXPECT_TRUE(IsItemId(id)) << id;
    EXPECT_EQ(text(drop, "command"), "glimra get -id " + id + " -key " + key);
    const boost::json::value* size = drop.if_contains("sealed_size");
    ASSERT_TRUE(size != nullptr && size->is_int64());
    EXPECT_EQ(size->as_int64(), EnvelopeSource::TextLength("a.txt", 3));
    if (test.Page) {
      EXPECT_EQ(text(drop, "link"), daemon.BaseUrl() + "/#id=" + id + "&key=" + key);
    } else {
      EXPECT_FALSE(drop.contains("link"));
    }
    std::optional<std::chrono::system_clock::time_point> expires =
        ParseUtcTime(text(drop, "expires"));
    ASSERT_TRUE(expires.has_value()) << text(drop, "expires");
    const auto kept = test.More.size() == 3 ? std::chrono::hours(1) : std::chrono::hours(24);
    EXPECT_LE(*expires, before + kept + std::chrono::seconds(5));
    EXPECT_GE(*expires, before + kept - std::chrono::seconds(5));

    // Everything for a person went to standard error, the QR code too when asked for.
    EXPECT_NE(sent.Stderr.find("Uploading to Dead Drop...\n"), std::string::npos) << sent.Stderr;
    EXPECT_NE(CollapseBars(sent.Stderr).find("[100.00]"), std::string::npos) << sent.Stderr;
    EXPECT_EQ(sent.Stderr.find("[SECURE DROP CREATED]"), std::string::npos) << sent.Stderr;
    EXPECT_EQ(sent.Stderr.find("Or scan with a phone:") != std::string::npos,
              test.More == std::vector<std::string>{"-qr"})
        << sent.Stderr;

    TempDir receiver;
    ProcessOutput got = RunGet(daemon.BaseUrl(), id, key, receiver.path());
    EXPECT_EQ(got.ExitStatus, 0) << got.Stdout;
    std::ifstream saved(receiver.path() + "/downloaded_a.txt");
    std::string contents((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(contents, "abc");
  }
}

// A send that fails leaves standard output empty and says why on standard error, with today's
// exit status.
TEST(SendJson, AFailureWritesNothingToStandardOutput) {
  struct Case {
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Message;
  };
  const Case cases[] = {
      {"no -file", {"send", "-json"}, "Error: -file is required\n"},
      {"no such file",
       {"send", "-json", "-file", "missing.txt"},
       "Error: File not found: stat missing.txt: No such file or directory\n"},
      {"no daemon", {"send", "-json", "-file", "a.txt", "-host", "http://127.0.0.1:1"}, ""},
  };
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<std::string> command = {GlimraBinary()};
    command.insert(command.end(), test.Arguments.begin(), test.Arguments.end());
    ProcessOutput sent = RunProcess(command, sender.path(), kClientTimeout);
    EXPECT_EQ(sent.ExitStatus, 1);
    EXPECT_EQ(sent.Stdout, "");
    if (!test.Message.empty()) {
      EXPECT_EQ(sent.Stderr, test.Message);
    } else {
      EXPECT_NE(sent.Stderr.find("Connection error: "), std::string::npos) << sent.Stderr;
    }
  }
}

// get -json says where the file went, the name it carried and its size; messages go to standard
// error. A failure leaves standard output empty, and -json with -o - is refused before the take.
TEST(GetJson, ReportsWhereTheFileWent) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  TempDir sender;
  std::ofstream(sender.path() + "/a b.txt") << "hello";
  struct Case {
    const char* Name;
    std::vector<std::string> Output;
    std::string Saved;
  };
  const Case cases[] = {
      {"working directory", {}, "downloaded_a b.txt"},
      {"-o PATH", {"-o", "sub/out.bin"}, "sub/out.bin"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ProcessOutput sent = RunSend(daemon.BaseUrl(), "a b.txt", sender.path());
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    ASSERT_TRUE(drop.has_value()) << sent.Stdout;
    TempDir receiver;
    std::filesystem::create_directory(receiver.path() + "/sub");
    std::vector<std::string> command = {GlimraBinary(), "get", "-json", "-id", drop->Id,
                                        "-key", drop->Key, "-host", daemon.BaseUrl()};
    command.insert(command.end(), test.Output.begin(), test.Output.end());
    ProcessOutput got = RunProcess(command, receiver.path(), kClientTimeout);
    ASSERT_EQ(got.ExitStatus, 0) << got.Stderr;
    boost::json::object report = parsedObject(got.Stdout);
    ASSERT_FALSE(report.empty()) << got.Stdout;
    EXPECT_EQ(text(report, "saved"), test.Saved);
    EXPECT_EQ(text(report, "name"), "a b.txt");
    const boost::json::value* size = report.if_contains("size");
    ASSERT_TRUE(size != nullptr && size->is_number());
    EXPECT_EQ(size->to_number<std::int64_t>(), 5);
    std::ifstream saved(receiver.path() + "/" + test.Saved);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(saved)), {}), "hello");
    EXPECT_NE(got.Stderr.find("[SUCCESS] Saved as: " + test.Saved), std::string::npos)
        << got.Stderr;
  }

  // Refused before the take: the drop is still there for the right command.
  ProcessOutput sent = RunSend(daemon.BaseUrl(), "a b.txt", sender.path());
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value()) << sent.Stdout;
  TempDir receiver;
  ProcessOutput both = RunProcess({GlimraBinary(), "get", "-json", "-o", "-", "-id", drop->Id,
                                   "-key", drop->Key, "-host", daemon.BaseUrl()},
                                  receiver.path(), kClientTimeout);
  EXPECT_EQ(both.ExitStatus, 1);
  EXPECT_EQ(both.Stdout, "");
  EXPECT_EQ(both.Stderr, "Error: -json and -o - cannot both write to standard output\n");
  // A drop that does not open: nothing on standard output, the reason on standard error.
  std::string wrong_key = drop->Key;
  wrong_key[0] = wrong_key[0] == 'A' ? 'B' : 'A';
  ProcessOutput refused = RunProcess({GlimraBinary(), "get", "-json", "-id", drop->Id, "-key",
                                      wrong_key, "-host", daemon.BaseUrl()},
                                     receiver.path(), kClientTimeout);
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_EQ(refused.Stdout, "");
  EXPECT_NE(refused.Stderr, "");
  ProcessOutput got = RunGet(daemon.BaseUrl(), drop->Id, drop->Key, receiver.path());
  EXPECT_EQ(got.ExitStatus, 0) << got.Stdout;
}

}  // namespace
}  // namespace glimra::client
