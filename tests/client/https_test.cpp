/*
 * Drives glimra over TLS and checks which certificate roots it accepts and where it lets a
 * redirect lead. The fixture chains a terminator in front of a daemon, and each test chooses the
 * trusted roots through SSL_CERT_FILE and SSL_CERT_DIR in the shell that starts glimra. The
 * redirect test adds a second terminator in front of a scripted server, so a request can pass
 * through two TLS hops that share one CA.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/exchange_support.hpp"
#include "test_support/daemon.hpp"
#include "test_support/files.hpp"
#include "test_support/scripted_server.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/tls_terminator.hpp"

namespace glimra::client {
namespace {

namespace fs = std::filesystem;

// A daemon behind a TLS terminator whose certificate comes from a private CA made for the test,
// and a second CA that signed nothing here.
class HttpsDrop : public testing::Test {
 protected:
  // The order matters: the terminator needs the daemon's port and the certificate files already
  // written. A failed ASSERT here makes googletest skip the test body, so no test dereferences an
  // empty terminator_.
  void SetUp() override {
    ASSERT_TRUE(daemon_.Ready());
    ASSERT_TRUE(MakeTestCertificates(certificates_.path(), "glimra test CA"));
    ASSERT_TRUE(MakeTestCertificates(stranger_.path(), "unrelated test CA"));
    terminator_.emplace(certificates_.path() + "/server.pem", certificates_.path() + "/server.key",
                        daemon_.Port());
    ASSERT_TRUE(terminator_->Ready());
  }

  // Gives the terminator's port, not the daemon's, so requests built on it go through TLS. Valid
  // only once SetUp has filled terminator_.
  std::string host() const { return "https://127.0.0.1:" + std::to_string(terminator_->Port()); }

  // Runs glimra with the trusted roots set as `environment` says ("export A=b; unset C;").
  ProcessOutput run(const std::string& environment, const std::vector<std::string>& arguments) {
    return RunGlimraInShell(environment, arguments, work_.path());
  }

  TestDaemon daemon_;
  TempDir certificates_;
  TempDir stranger_;
  TempDir work_;
  // Empty until SetUp knows the port and paths. Declared last, so it is destroyed first, before
  // the daemon it forwards to and the directory holding its certificate.
  std::optional<TlsTerminator> terminator_;
};

TEST_F(HttpsDrop, RoundTripsWithThePrivateCaInSslCertFile) {
  std::ofstream(work_.path() + "/a.txt") << "over tls";
  // SSL_CERT_DIR is unset so that a value inherited from the environment of the test run cannot
  // supply other roots.
  const std::string trust =
      "export SSL_CERT_FILE='" + certificates_.path() + "/ca.pem'; unset SSL_CERT_DIR;";
  ProcessOutput sent = run(trust, {"send", "-file", "a.txt", "-host", host()});
  ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
  std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
  ASSERT_TRUE(drop.has_value());
  fs::remove(work_.path() + "/a.txt");

  // The slash after the host is deliberate: get must accept a base address that ends in one.
  ProcessOutput got =
      run(trust, {"get", "-id", drop->Id, "-key", drop->Key, "-host", host() + "/"});
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(ReadWholeFile(work_.path() + "/downloaded_a.txt"), "over tls");
}

TEST_F(HttpsDrop, TrustsAHashedDirectoryInSslCertDir) {
  std::string directory = certificates_.path() + "/roots";
  fs::create_directory(directory);
  fs::copy_file(certificates_.path() + "/ca.pem", directory + "/ca.pem");
  // OpenSSL looks up a CA in a directory by a file name made from the subject's hash, so ca.pem
  // under its own name would not be found without this step.
  ASSERT_EQ(RunProcess({"/usr/bin/openssl", "rehash", directory}, directory).ExitStatus, 0);
  std::ofstream(work_.path() + "/a.txt") << "over tls";
  // The file names only the unrelated CA, so success shows that the directory is consulted as
  // well.
  ProcessOutput sent = run(
      "export SSL_CERT_FILE='" + stranger_.path() + "/ca.pem' SSL_CERT_DIR='" + directory + "';",
      {"send", "-file", "a.txt", "-host", host()});
  EXPECT_EQ(sent.ExitStatus, 0) << sent.Stdout;
}

TEST_F(HttpsDrop, CertificateOfAnUntrustedCaIsRefused) {
  std::ofstream(work_.path() + "/a.txt") << "over tls";
  ProcessOutput sent =
      run("export SSL_CERT_FILE='" + stranger_.path() + "/ca.pem'; unset SSL_CERT_DIR;",
          {"send", "-file", "a.txt", "-host", host()});
  EXPECT_EQ(sent.ExitStatus, 1);
  EXPECT_NE(sent.Stdout.find("\nConnection error: Post \"" + host() +
                             "/upload\": SSL certificate problem"),
            std::string::npos)
      << sent.Stdout;
  // No drop needs to exist under this id: verification fails before any request is sent.
  ProcessOutput got =
      run("export SSL_CERT_FILE='" + stranger_.path() + "/ca.pem'; unset SSL_CERT_DIR;",
          {"get", "-id", "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001", "-key",
           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "-host", host()});
  EXPECT_EQ(got.ExitStatus, 1);
  EXPECT_NE(
      got.Stdout.find("Connection error: Get \"" + host() +
                      "/download/0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001\": SSL certificate problem"),
      std::string::npos)
      << got.Stdout;
}

struct RedirectCase {
  const char* Name;
  std::string Location;  // Where the redirect leads.
  bool Followed;
};

// A redirect from an https host may lead only to https: over plain http the id would travel in the
// clear and anyone on the way could answer in the daemon's place.
TEST_F(HttpsDrop, RedirectFromHttpsIsFollowedOnlyToHttps) {
  const std::string id = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
  const std::string trust =
      "export SSL_CERT_FILE='" + certificates_.path() + "/ca.pem'; unset SSL_CERT_DIR;";
  // The daemon, reached either way, holds no such drop.
  const RedirectCase cases[] = {
      {"to https", host() + "/download/" + id, true},
      {"to plain http", daemon_.BaseUrl() + "/download/" + id, false},
  };
  // Each case gets its own scripted server, because the Location is part of the canned reply.
  for (const RedirectCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedServer redirecting(
        {"HTTP/1.1 302 Found\r\nLocation: " + test.Location + "\r\nContent-Length: 0\r\n\r\n"});
    TlsTerminator front(certificates_.path() + "/server.pem", certificates_.path() + "/server.key",
                        redirecting.Port());
    ASSERT_TRUE(front.Ready());
    const std::string front_host = "https://127.0.0.1:" + std::to_string(front.Port());
    ProcessOutput got =
        run(trust, {"get", "-id", id, "-key",
                    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "-host", front_host});
    // Both cases exit with 1, so only the output tells them apart: a followed redirect ends in the
    // daemon's answer that there is no such drop, a refused one in a connection error naming the
    // first address.
    EXPECT_EQ(got.ExitStatus, 1);
    if (test.Followed) {
      EXPECT_EQ(
          got.Stdout,
          "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");
    } else {
      const std::string refused = "Connecting to Dead Drop...\nConnection error: Get \"" +
                                  front_host + "/download/" + id + "\": ";
      EXPECT_TRUE(got.Stdout.starts_with(refused)) << got.Stdout;
    }
    // One request in either case shows that the refusal came after the redirect was received, not
    // from a failed handshake with the front.
    EXPECT_EQ(redirecting.Requests().size(), 1U);
  }
}

}  // namespace
}  // namespace glimra::client
