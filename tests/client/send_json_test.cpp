// send -json: one JSON object on standard output and nothing else there, whatever happens.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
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

}  // namespace
}  // namespace glimra::client
