// End-to-end tests of `glimra delete`: the real binary against a real daemon, and against
// stand-ins that answer as other daemons would.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/exchange_support.hpp"
#include "crypto/envelope.hpp"
#include "test_support/daemon.hpp"
#include "test_support/scripted_server.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

// Passes the id, key and host on unchecked, so a test can hand over a key that is malformed or
// belongs to another drop and see how the client itself answers.
ProcessOutput runDelete(const std::string& host, const std::string& id, const std::string& key,
                        const std::string& working_directory) {
  return RunProcess({GlimraBinary(), "delete", "-id", id, "-key", key, "-host", host},
                    working_directory, kClientTimeout);
}

// The sender withdraws a drop: only with its own key, and once it is gone nobody gets it.
TEST(DeleteCommand, OnlyTheKeyWithdrawsTheDropAndThenItIsGone) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  TempDir sender;
  std::ofstream(sender.path() + "/a.txt") << "abc";
  std::ofstream(sender.path() + "/b.txt") << "bcd";
  // Both drops go to the same daemon, so the second supplies a key that is genuine but wrong for
  // the first, and later shows that deleting one leaves its neighbour alone.
  std::optional<SentDrop> drop =
      ParseSentDrop(RunSend(daemon.BaseUrl(), "a.txt", sender.path()).Stdout);
  std::optional<SentDrop> other =
      ParseSentDrop(RunSend(daemon.BaseUrl(), "b.txt", sender.path()).Stdout);
  // Both optionals are dereferenced below, so a send whose output did not parse must end the test
  // here.
  ASSERT_TRUE(drop && other);

  // The other drop's key is well formed, so this refusal comes from the mismatch and not from the
  // key's shape.
  ProcessOutput wrong = runDelete(daemon.BaseUrl(), drop->Id, other->Key, sender.path());
  EXPECT_EQ(wrong.ExitStatus, 1);
  EXPECT_EQ(wrong.Stdout,
            "Error: The key does not match this drop, or it was sent without a take token; it "
            "is still on the server.\n");
  ProcessOutput mistyped = runDelete(daemon.BaseUrl(), drop->Id, "not a key", sender.path());
  EXPECT_EQ(mistyped.ExitStatus, 1);
  EXPECT_EQ(mistyped.Stdout, "Error: Invalid key format.\n");

  // This has to follow the two refused attempts: its success also proves that neither of them
  // removed the drop.
  ProcessOutput deleted = runDelete(daemon.BaseUrl(), drop->Id, drop->Key, sender.path());
  EXPECT_EQ(deleted.ExitStatus, 0) << deleted.Stdout;
  EXPECT_EQ(deleted.Stdout, "[DELETED] The drop " + drop->Id + " is gone from the server.\n");
  // The client may exit before the daemon's log line can be read, so the test waits for the line
  // instead of looking once.
  EXPECT_TRUE(daemon.WaitForLog("Item deleted by its sender: " + drop->Id + "\n"));

  TempDir recipient;
  // The key is the right one here, so the failure can only come from the drop being gone.
  EXPECT_EQ(RunGet(daemon.BaseUrl(), drop->Id, drop->Key, recipient.path()).ExitStatus, 1);
  // Deleting twice is not a quiet success: the second run exits with 1 and reports the drop as not
  // found.
  ProcessOutput again = runDelete(daemon.BaseUrl(), drop->Id, drop->Key, sender.path());
  EXPECT_EQ(again.ExitStatus, 1);
  EXPECT_EQ(again.Stdout, "Error: File not found, expired, or already retrieved.\n");
  // The other drop was never touched.
  EXPECT_EQ(RunGet(daemon.BaseUrl(), other->Id, other->Key, recipient.path()).ExitStatus, 0);
}

// Whatever answers, the sender learns what became of the drop, and the request carries the
// token, never the key.
TEST(DeleteCommand, EachReplyIsToldApart) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  // The key only has to be well formed, 32 bytes in its text form, because the reply is scripted
  // and no real drop stands behind the id.
  const std::string key = crypto::EncodeKeyText(std::string(32, 'k'));
  struct Case {
    const char* Name;
    std::string Reply;
    int ExitStatus;
    std::string Stdout;
  };
  const Case cases[] = {
      {"deleted", "HTTP/1.1 204 No Content\r\n\r\n", 0,
       "[DELETED] The drop " + id + " is gone from the server.\n"},
      {"a daemon that cannot delete",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n\r\n", 1,
       "Error: This server cannot delete drops (405 Method Not Allowed).\n"},
      {"a failing daemon", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 1,
       "Error: The server failed (503 Service Unavailable); the drop may still be there. Try "
       "again later.\n"},
  };
  TempDir sender;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    // Each case gets a fresh server with a single reply, so the first recorded request below
    // belongs to this case. The request is read only after the client has exited.
    ScriptedServer server({test.Reply});
    ProcessOutput deleted = runDelete(server.Url(""), id, key, sender.path());
    EXPECT_EQ(deleted.ExitStatus, test.ExitStatus);
    EXPECT_EQ(deleted.Stdout, test.Stdout);
    const std::string& request = server.Requests().at(0);
    EXPECT_TRUE(request.starts_with("DELETE /download/" + id + " HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nX-Glimra-Token: "), std::string::npos) << request;
    // The whole recorded request is searched for the key's text, so a key in the path, a header or
    // the body would fail the test alike.
    EXPECT_EQ(request.find(key), std::string::npos) << request;
  }
}

}  // namespace
}  // namespace glimra::client
