// End-to-end tests of drops locked with a passphrase: send, get and delete of the real binary
// against a real daemon, and against stand-ins that answer as a daemon that counts wrong
// passphrases would.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "client/drop_exchange.hpp"
#include "crypto/envelope.hpp"
#include "crypto/passphrase.hpp"
#include "test_support/scripted_server.hpp"

namespace glimra::client {
namespace {

// No daemon listens here: a run that made a request would say it could not connect.
const std::string kNowhere = "http://127.0.0.1:1";

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Runs glimra with `arguments` in a session of its own, so that it has no terminal to ask on
// whatever terminal the tests run from.
ProcessOutput withoutTerminal(const std::vector<std::string>& arguments,
                              const std::string& directory) {
  std::vector<std::string> command = {"/bin/sh", "-c", "exec setsid -w \"$0\" \"$@\"",
                                      GlimraBinary()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProcess(command, directory, kClientTimeout);
}

class PassphraseDrop : public DropExchange {
 protected:
  // Writes `contents` to `name` in the sender's directory and returns its path.
  std::string senderFile(const std::string& name, const std::string& contents) {
    std::ofstream(sender_.path() + "/" + name, std::ios::binary) << contents;
    return sender_.path() + "/" + name;
  }

  // Sends `contents` as "plans.txt" locked with the first line of `passphrase_file`.
  SentDrop sendLocked(const std::string& contents, const std::string& passphrase_file) {
    senderFile("plans.txt", contents);
    ProcessOutput sent = glimra({"send", "-file", "plans.txt", "-passphrase-file", passphrase_file,
                                 "-host", daemon_.BaseUrl()},
                                sender_.path());
    EXPECT_EQ(sent.ExitStatus, 0) << sent.Stdout << sent.Stderr;
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    EXPECT_TRUE(drop.has_value()) << sent.Stdout;
    return drop.value_or(SentDrop{});
  }
};

// The key text says that a passphrase is needed; the command to fetch the drop carries it, and
// -json says so. The passphrase never appears in anything printed.
TEST_F(PassphraseDrop, SendPrintsThePassphraseFormOfTheKey) {
  const std::string secret = senderFile("secret.txt", "blue canary 42\n");
  senderFile("plans.txt", "the plans");
  ProcessOutput sent =
      glimra({"send", "-file", "plans.txt", "-passphrase-file", secret, "-host", daemon_.BaseUrl()},
             sender_.path());
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value()) << sent.Stdout;
  EXPECT_EQ(CollapseBars(sent.Stdout), SendTranscript("plans.txt", *drop));
  EXPECT_TRUE(drop->Key.starts_with("pass.")) << drop->Key;
  EXPECT_EQ(drop->Key.size(), 49u);
  EXPECT_EQ(sent.Stdout.find("blue canary"), std::string::npos);

  ProcessOutput json = glimra({"send", "-file", "plans.txt", "-passphrase-file", secret, "-json",
                               "-host", daemon_.BaseUrl()},
                              sender_.path());
  ASSERT_EQ(json.ExitStatus, 0) << json.Stderr;
  boost::json::object object = boost::json::parse(json.Stdout).as_object();
  EXPECT_EQ(object.at("passphrase"), boost::json::value(true));
  const std::string key(object.at("key").as_string());
  EXPECT_TRUE(key.starts_with("pass.")) << key;
  EXPECT_EQ(std::string(object.at("command").as_string()),
            "glimra get -id " + std::string(object.at("id").as_string()) + " -key " + key);
  EXPECT_NE(std::string(object.at("link").as_string()).find("&key=" + key), std::string::npos);
}

// Every refused take leaves the drop on the daemon, each refusal in its own words, until the key
// and the passphrase together open it.
TEST_F(PassphraseDrop, OnlyTheKeyWithItsPassphraseTakesTheDrop) {
  const std::string right = senderFile("right.txt", "correct horse battery staple\n");
  const SentDrop drop = sendLocked("the plans", right);
  const std::string plain_key = drop.Key.substr(5);
  struct Attempt {
    const char* Name;
    std::string Key;
    std::string Passphrase;  // The passphrase file's contents.
    int ExitStatus;
    std::string Stdout;
  };
  const std::string passphrase_refused =
      "Error: The passphrase or key does not match this drop; it is still on the server.\n";
  const Attempt attempts[] = {
      {"a wrong passphrase", drop.Key, "correct horse battery stapler\n", 1, passphrase_refused},
      {"the passphrase with a blank after it", drop.Key, "correct horse battery staple \n", 1,
       passphrase_refused},
      {"the key without its passphrase form", plain_key, "correct horse battery staple\n", 1,
       "Error: The key does not match this drop; it is still on the server.\n"},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.Name);
    const std::string file = senderFile("attempt.txt", attempt.Passphrase);
    ProcessOutput got = glimra({"get", "-id", drop.Id, "-key", attempt.Key, "-passphrase-file",
                                file, "-host", daemon_.BaseUrl()});
    EXPECT_EQ(got.ExitStatus, attempt.ExitStatus);
    EXPECT_TRUE(got.Stdout.ends_with(attempt.Stdout)) << got.Stdout;
    EXPECT_EQ(storedItems(), 1u);
    EXPECT_TRUE(leftovers().empty());
  }

  // A line ending of "\r\n" and a second line are no part of the passphrase.
  const std::string file = senderFile("crlf.txt", "correct horse battery staple\r\nnext line\n");
  ProcessOutput got = glimra({"get", "-id", drop.Id, "-key", drop.Key, "-passphrase-file", file,
                              "-host", daemon_.BaseUrl()});
  EXPECT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(readFile(inRecipient("downloaded_plans.txt")), "the plans");
  EXPECT_EQ(storedItems(), 0u);
}

// get opens a drop sealed under the key derived from the key and the passphrase. The drop is
// uploaded without a verifier, as an older sender did, so that any daemon hands it out.
TEST_F(PassphraseDrop, GetOpensWithTheKeyDerivedFromBoth) {
  Result<std::string> key = crypto::GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<std::string> sealing_key = crypto::DerivePassphraseKey(key.value(), "open sesame");
  ASSERT_TRUE(sealing_key.ok());
  Result<std::string> envelope = crypto::Encrypt("the plans", sealing_key.value());
  ASSERT_TRUE(envelope.ok());
  RawResponse response = HttpRequest(daemon_.Port(), "POST", "/upload", envelope.value());
  ASSERT_EQ(response.Status, 200) << response.Body;
  const std::string file = senderFile("sesame.txt", "open sesame\n");
  ProcessOutput got =
      glimra({"get", "-id", response.Body, "-key", crypto::EncodePassphraseKeyText(key.value()),
              "-passphrase-file", file, "-o", "opened.txt", "-host", daemon_.BaseUrl()});
  EXPECT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(readFile(inRecipient("opened.txt")), "the plans");
}

// The passphrase opens the drop in every way get can be asked: through a link, to standard
// output, with a JSON report, and read from standard input.
TEST_F(PassphraseDrop, EveryWayOfGettingTakesThePassphrase) {
  struct Way {
    const char* Name;
    std::vector<std::string> Arguments;  // After get; LINK, ID, KEY and FILE are filled in.
    std::string Input;                   // Standard input, when not empty.
    std::string Saved;                   // Where the file lands; "-" for standard output.
  };
  const Way ways[] = {
      {"a link, the passphrase from standard input",
       {"-link", "LINK", "-passphrase-file", "-"},
       "open sesame\n",
       "downloaded_plans.txt"},
      {"to standard output",
       {"-id", "ID", "-key", "KEY", "-passphrase-file", "FILE", "-o", "-"},
       "",
       "-"},
      {"to a path with a JSON report",
       {"-id", "ID", "-key", "KEY", "-passphrase-file", "FILE", "-o", "out.txt", "-json"},
       "",
       "out.txt"},
      {"the key from standard input",
       {"-id", "ID", "-key", "-", "-passphrase-file", "FILE"},
       "KEY\n",
       "downloaded_plans.txt"},
  };
  const std::string file = senderFile("sesame.txt", "open sesame\n");
  for (const Way& way : ways) {
    SCOPED_TRACE(way.Name);
    TempDir recipient;
    const SentDrop drop = sendLocked("the plans", file);
    std::vector<std::string> arguments = {"get"};
    for (const std::string& argument : way.Arguments) {
      if (argument == "LINK") {
        arguments.push_back(daemon_.BaseUrl() + "/#id=" + drop.Id + "&key=" + drop.Key);
      } else {
        arguments.push_back(argument == "ID"     ? drop.Id
                            : argument == "KEY"  ? drop.Key
                            : argument == "FILE" ? file
                                                 : argument);
      }
    }
    if (way.Arguments.front() != "-link") {
      arguments.push_back("-host");
      arguments.push_back(daemon_.BaseUrl());
    }
    std::vector<std::string> command = {GlimraBinary()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string input = way.Input == "KEY\n" ? drop.Key + "\n" : way.Input;
    ProcessOutput got = input.empty() ? RunProcess(command, recipient.path(), kClientTimeout)
                                      : RunGlimraInShell("printf '%s' '" + input + "' |", arguments,
                                                         recipient.path());
    ASSERT_EQ(got.ExitStatus, 0) << got.Stdout << got.Stderr;
    if (way.Saved == "-") {
      EXPECT_EQ(got.Stdout, "the plans");
    } else {
      EXPECT_EQ(readFile(recipient.path() + "/" + way.Saved), "the plans");
    }
  }
}

// The sender withdraws a passphrase drop with the key and the passphrase; a wrong passphrase
// leaves it.
TEST_F(PassphraseDrop, DeleteNeedsThePassphraseToo) {
  const std::string right = senderFile("right.txt", "open sesame\n");
  const std::string wrong = senderFile("wrong.txt", "open sesame!\n");
  const SentDrop drop = sendLocked("the plans", right);
  ProcessOutput refused = glimra({"delete", "-id", drop.Id, "-key", drop.Key, "-passphrase-file",
                                  wrong, "-host", daemon_.BaseUrl()});
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_EQ(refused.Stdout,
            "Error: The passphrase or key does not match this drop; it is still on the server.\n");
  EXPECT_EQ(storedItems(), 1u);
  ProcessOutput deleted = glimra({"delete", "-id", drop.Id, "-key", drop.Key, "-passphrase-file",
                                  right, "-host", daemon_.BaseUrl()});
  EXPECT_EQ(deleted.ExitStatus, 0) << deleted.Stdout;
  EXPECT_EQ(deleted.Stdout, "[DELETED] The drop " + drop.Id + " is gone from the server.\n");
  EXPECT_EQ(storedItems(), 0u);
}

// What a take and a delete of a passphrase drop send, and how each refusal of a daemon that counts
// wrong passphrases is told. The tokens are those of the key 00 01 .. 1f with the passphrase
// "correct horse battery staple" (tests/crypto/passphrase_test.cpp derives them step by step).
TEST(PassphraseRequests, CarryBothTokensAndTellEachRefusal) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  const std::string key = "pass.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string passphrase_token = "nubQedFIymLC_Cg0msbmO95dmZkQCzD3TxCstEr-nD8=";
  const std::string key_token = "zwpmWYpvFC4zJ8_fKYf8XKrbxjsFNOZ3HbSwLk35MZw=";
  struct Case {
    const char* Name;
    std::string Reply;
    std::string Stdout;  // The end of it.
  };
  const Case cases[] = {
      {"a wrong passphrase", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "Error: The passphrase or key does not match this drop; it is still on the server.\n"},
      {"too many wrong passphrases",
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 20\r\nContent-Length: 0\r\n\r\n",
       "Error: Too many wrong passphrases for this drop; try again in 20 seconds. The drop is "
       "still on the server.\n"},
      {"one second to wait",
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n",
       "try again in 1 second. The drop is still on the server.\n"},
      {"a wait that is no number of seconds",
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Fri, 18 Dec 2026 10:00:00 GMT\r\n"
       "Content-Length: 0\r\n\r\n",
       "try again later. The drop is still on the server.\n"},
  };
  TempDir directory;
  std::ofstream(directory.path() + "/secret") << "correct horse battery staple\n";
  for (const std::string mode : {"get", "delete"}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(mode + ": " + test.Name);
      ScriptedServer server({test.Reply});
      ProcessOutput ran = RunProcess({GlimraBinary(), mode, "-id", id, "-key", key,
                                      "-passphrase-file", "secret", "-host", server.Url("")},
                                     directory.path(), kClientTimeout);
      EXPECT_EQ(ran.ExitStatus, 1);
      EXPECT_TRUE(ran.Stdout.ends_with(test.Stdout)) << ran.Stdout;
      const std::string& request = server.Requests().at(0);
      EXPECT_NE(request.find("\r\nX-Glimra-Token: " + passphrase_token + "\r\n"), std::string::npos)
          << request;
      EXPECT_NE(request.find("\r\nX-Glimra-Key-Token: " + key_token + "\r\n"), std::string::npos)
          << request;
      EXPECT_EQ(request.find(key.substr(5)), std::string::npos) << request;
      EXPECT_EQ(request.find("correct horse"), std::string::npos) << request;
    }
  }
}

// A command line that cannot give the passphrase, or that would read standard input twice, is
// refused before any request, with its usage (status 2).
TEST(PassphraseUsage, CommandLinesThatCannotWorkAreRefusedFirst) {
  const std::string key = "pass." + crypto::EncodeKeyText(std::string(32, 'k'));
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  const std::string no_passphrase =
      "this key needs its passphrase: give -passphrase-file PATH (- reads standard input), or "
      "run on a terminal\n";
  struct Case {
    std::vector<std::string> Arguments;
    std::string Complaint;
  };
  const Case cases[] = {
      {{"get", "-id", id, "-key", key, "-host", kNowhere}, no_passphrase},
      {{"get", "-link", kNowhere + "/#id=" + id + "&key=" + key}, no_passphrase},
      {{"get", "-id", id, "-key", key, "-o", "-", "-host", kNowhere}, no_passphrase},
      {{"delete", "-id", id, "-key", key, "-host", kNowhere}, no_passphrase},
      {{"get", "-id", id, "-key", "-", "-passphrase-file", "-", "-host", kNowhere},
       "flags -passphrase-file - and -key - cannot both read standard input\n"},
      {{"get", "-link", "-", "-passphrase-file", "-"},
       "flags -passphrase-file - and -link - cannot both read standard input\n"},
      {{"delete", "-id", id, "-key", "-", "-passphrase-file", "-", "-host", kNowhere},
       "flags -passphrase-file - and -key - cannot both read standard input\n"},
      {{"send", "-file", "-", "-passphrase-file", "-", "-host", kNowhere},
       "flags -passphrase-file - and -file - cannot both read standard input\n"},
      {{"send", "-file", "a.txt", "-passphrase", "-passphrase-file", "p", "-host", kNowhere},
       "flags -passphrase and -passphrase-file cannot be used together\n"},
  };
  TempDir directory;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Arguments.at(0) + " " + test.Arguments.at(1) + " " + test.Arguments.at(2));
    ProcessOutput ran = withoutTerminal(test.Arguments, directory.path());
    EXPECT_EQ(ran.ExitStatus, 2);
    EXPECT_EQ(ran.Stdout, "");
    EXPECT_TRUE(ran.Stderr.starts_with(test.Complaint + "Usage of " + test.Arguments.at(0)))
        << ran.Stderr;
  }
}

// A passphrase that cannot be read, or is out of bounds, stops send before anything is sealed or
// uploaded, and get before the drop is asked for.
TEST_F(PassphraseDrop, AnUnusablePassphraseStopsBeforeAnyRequest) {
  senderFile("plans.txt", "the plans");
  senderFile("empty.txt", "\n");
  senderFile("long.txt", std::string(1025, 'x') + "\n");
  senderFile("longest.txt", std::string(1024, 'x') + "\r\n");
  const std::string too_long =
      "Error: Cannot read the passphrase: the passphrase is longer than "
      "1024 bytes\n";
  struct Case {
    std::vector<std::string> Arguments;
    std::string Stdout;
  };
  const Case cases[] = {
      {{"send", "-file", "plans.txt", "-passphrase-file", "empty.txt"},
       "Error: A passphrase has 1 to 1024 bytes.\n"},
      {{"send", "-file", "plans.txt", "-passphrase-file", "long.txt"}, too_long},
      {{"send", "-file", "plans.txt", "-passphrase-file", "missing.txt"},
       "Error: Cannot read the passphrase: open missing.txt: No such file or directory\n"},
      {{"send", "-file", "plans.txt", "-passphrase-file", ""},
       "Error: -passphrase-file takes a path, or - for standard input\n"},
      {{"send", "-file", "plans.txt", "-passphrase"},
       "Error: Cannot read the passphrase: no terminal to ask for the passphrase on\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Arguments.back());
    std::vector<std::string> arguments = test.Arguments;
    arguments.push_back("-host");
    arguments.push_back(daemon_.BaseUrl());
    ProcessOutput ran = withoutTerminal(arguments, sender_.path());
    EXPECT_EQ(ran.ExitStatus, 1);
    EXPECT_EQ(ran.Stdout, test.Stdout);
    EXPECT_EQ(storedItems(), 0u);
  }

  // The longest passphrase locks a drop; get refuses the overlong one before it asks the daemon.
  const SentDrop drop = sendLocked("the plans", sender_.path() + "/longest.txt");
  ProcessOutput refused = glimra({"get", "-id", drop.Id, "-key", drop.Key, "-passphrase-file",
                                  sender_.path() + "/long.txt", "-host", daemon_.BaseUrl()});
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_EQ(refused.Stdout, too_long);
  // Nothing else was printed: "Connecting to Dead Drop..." comes before any request.
  EXPECT_EQ(storedItems(), 1u);
}

}  // namespace
}  // namespace glimra::client
