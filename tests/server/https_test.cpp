#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/exchange_support.hpp"
#include "common/drop_facts.hpp"
#include "test_support/daemon.hpp"
#include "test_support/files.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/tls_terminator.hpp"

namespace glimra::server {
namespace {

namespace fs = std::filesystem;
using client::ParseSentDrop;
using client::RunGlimraInShell;
using client::SentDrop;

// A TLS client of the daemon on 127.0.0.1, trusting only one CA, offering h2 and http/1.1
// through ALPN.
class TlsClient {
 public:
  // Connects to `port` and completes the handshake; Connected says whether it passed.
  TlsClient(int port, const std::string& ca_path) {
    if (!context_ || SSL_CTX_load_verify_locations(context_.get(), ca_path.c_str(), nullptr) != 1) {
      return;
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char kOffer[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context_.get(), kOffer, sizeof kOffer);
    socket_ = ConnectLoopback(port);
    if (!socket_) return;
    tls_.reset(SSL_new(context_.get()));
    SSL_set_fd(tls_.get(), socket_.get());
    SSL_set1_host(tls_.get(), "127.0.0.1");
    connected_ = SSL_connect(tls_.get()) == 1;
    ERR_clear_error();
  }

  bool Connected() const { return connected_; }

  // The protocol ALPN chose; empty when none.
  std::string Alpn() const {
    const unsigned char* alpn = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls_.get(), &alpn, &length);
    return std::string(reinterpret_cast<const char*>(alpn), length);
  }

  // The subject of the server's certificate, as "/CN=...".
  std::string Subject() const {
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(tls_.get()),
                                                     X509_free);
    if (!peer) return {};
    std::vector<char> subject(256);
    X509_NAME_oneline(X509_get_subject_name(peer.get()), subject.data(),
                      static_cast<int>(subject.size()));
    return subject.data();
  }

  // Sends `bytes`; false when the connection failed.
  bool Write(std::string_view bytes) {
    return connected_ && SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

  // What one read gives; empty when the connection ended or failed.
  std::string ReadSome() {
    std::vector<char> buffer(16384);
    int count =
        connected_ ? SSL_read(tls_.get(), buffer.data(), static_cast<int>(buffer.size())) : 0;
    ERR_clear_error();
    return std::string(buffer.data(), static_cast<std::size_t>(std::max(count, 0)));
  }

  // Sends `request` and reads until the server closes; what came back.
  std::string Exchange(const std::string& request) {
    std::string reply;
    if (!connected_ ||
        SSL_write(tls_.get(), request.data(), static_cast<int>(request.size())) <= 0) {
      return reply;
    }
    std::vector<char> buffer(16384);
    int count = 0;
    while ((count = SSL_read(tls_.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0) {
      reply.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ERR_clear_error();
    return reply;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_client_method()),
                                                             SSL_CTX_free};
  UniqueFd socket_;
  std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, SSL_free};
  bool connected_ = false;
};

// A request for a path that is nothing, on a connection that closes after its reply.
constexpr std::string_view kMissingPage =
    "GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The settings of a daemon that serves https with the given files.
std::string tlsSettings(const std::string& certificate, const std::string& key,
                        const std::string& more = {}) {
  return ShippedSettings() + R"(, "tls_certificate": ")" + certificate +
         R"(", "tls_private_key": ")" + key + "\"" + more;
}

// A daemon serving https with a certificate from a CA made for the test; its header deadline is
// short, so that a silent connection is cut soon.
class DaemonHttps : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestCertificates(certificates_.path(), "glimra daemon test CA"));
    daemon_.emplace(tlsSettings(certificates_.path() + "/server.pem",
                                certificates_.path() + "/server.key",
                                R"(, "header_timeout": "1s")"));
    ASSERT_TRUE(daemon_->Ready()) << daemon_->Log();
  }

  std::string host() const { return "https://127.0.0.1:" + std::to_string(daemon_->Port()); }
  std::string caPath() const { return certificates_.path() + "/ca.pem"; }

  // Runs glimra trusting the test CA alone.
  ProcessOutput run(const std::vector<std::string>& arguments) {
    return RunGlimraInShell("export SSL_CERT_FILE='" + caPath() + "'; unset SSL_CERT_DIR;",
                            arguments, work_.path());
  }

  // Sends `name` with the real program over https; the drop it made.
  std::optional<SentDrop> send(const std::string& name) {
    ProcessOutput sent = run({"send", "-file", name, "-host", host()});
    EXPECT_EQ(sent.ExitStatus, 0) << sent.Stdout << sent.Stderr << daemon_->Log();
    return ParseSentDrop(sent.Stdout);
  }

  TempDir certificates_;
  TempDir work_;
  std::optional<TestDaemon> daemon_;
};

TEST_F(DaemonHttps, SendsAndGetsOverItsOwnHttps) {
  EXPECT_EQ(daemon_->Output().rfind("Glimra Daemon listening on https://127.0.0.1:" +
                                        std::to_string(daemon_->Port()) + " (",
                                    0),
            0U)
      << daemon_->Output();
  // Large enough that the reply's body leaves in many records and fills the socket on the way.
  std::mt19937 generator(7);
  const std::string contents = RandomBytes(3 << 20, generator);
  std::ofstream(work_.path() + "/a.bin", std::ios::binary) << contents;
  std::optional<SentDrop> drop = send("a.bin");
  ASSERT_TRUE(drop.has_value());
  fs::remove(work_.path() + "/a.bin");

  ProcessOutput got = run({"get", "-id", drop->Id, "-key", drop->Key, "-host", host() + "/"});
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout << got.Stderr << daemon_->Log();
  EXPECT_TRUE(ReadWholeFile(work_.path() + "/downloaded_a.bin") == contents);
  // The take said which way files leave over TLS: by kernel TLS, or in pieces.
  EXPECT_TRUE(daemon_->WaitForLog("https: takes go out ")) << daemon_->Log();
}

TEST_F(DaemonHttps, AnswersHttp11ThroughAlpnWithItsCertificate) {
  TlsClient client(daemon_->Port(), caPath());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Alpn(), "http/1.1");
  EXPECT_EQ(client.Subject(), "/CN=127.0.0.1");
  std::string reply = client.Exchange(std::string(kMissingPage));
  EXPECT_EQ(ParseRawResponse(reply).Status, 404) << reply;
}

TEST_F(DaemonHttps, PlainHttpGetsNoReplyAndTheDaemonServesOn) {
  UniqueFd plain = ConnectLoopback(daemon_->Port());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(SendAll(plain.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string reply = ReceiveUntilClosed(plain.get(), std::chrono::seconds(10));
  EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
  EXPECT_TRUE(daemon_->WaitForLog("https: a TLS handshake failed (http request)"))
      << daemon_->Log();

  std::ofstream(work_.path() + "/b.txt") << "after the plain request";
  EXPECT_TRUE(send("b.txt").has_value());
}

TEST_F(DaemonHttps, ASilentClientIsCutByTheHeaderDeadline) {
  UniqueFd silent = ConnectLoopback(daemon_->Port());
  ASSERT_TRUE(silent);
  // The deadline is a second; the wait allows ten before it counts the connection as left open.
  EXPECT_TRUE(WaitForClose(silent.get(), std::chrono::seconds(10)));
  // One that began its handshake and stalled inside it is cut as well.
  UniqueFd stalled = ConnectLoopback(daemon_->Port());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(SendAll(stalled.get(), std::string("\x16\x03\x01\x02\x00\x01", 6)));
  EXPECT_TRUE(WaitForClose(stalled.get(), std::chrono::seconds(10)));
}

// A connection past the maximum is closed without a reply: a plain one would be garbage to a TLS
// client, and a TLS one would cost the handshake that a full server must not take on.
TEST(DaemonHttpsFull, AConnectionPastTheMaximumIsClosedWithoutAReply) {
  TempDir certificates;
  ASSERT_TRUE(MakeTestCertificates(certificates.path(), "glimra full test CA"));
  TestDaemon daemon(tlsSettings(certificates.path() + "/server.pem",
                                certificates.path() + "/server.key", R"(, "max_connections": 1)"));
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  // The one connection is in the middle of an upload, which is not closed to make room.
  TlsClient held(daemon.Port(), certificates.path() + "/ca.pem");
  ASSERT_TRUE(held.Connected());
  ASSERT_TRUE(
      held.Write("POST /upload HTTP/1.1\r\nContent-Length: 10\r\n"
                 "Expect: 100-continue\r\n\r\n"));
  EXPECT_NE(held.ReadSome().find("100 Continue"), std::string::npos);

  UniqueFd refused = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(refused);
  EXPECT_EQ(ReceiveUntilClosed(refused.get(), std::chrono::seconds(10)), "");
  EXPECT_TRUE(daemon.WaitForLog("Busy: a connection was refused, all 1 connections are in use"))
      << daemon.Log();
}

// SIGHUP reads the two files again: the next connection presents the new certificate, one
// already open goes on, and files that do not serve leave the ones read before in use.
TEST(DaemonHttpsReload, SighupSwapsTheCertificateForTheNextConnection) {
  TempDir first;
  TempDir second;
  TempDir live;
  ASSERT_TRUE(MakeTestCertificates(first.path(), "glimra reload test CA one"));
  ASSERT_TRUE(MakeTestCertificates(second.path(), "glimra reload test CA two"));
  auto install = [&live](const TempDir& from) {
    for (const char* name : {"server.pem", "server.key"}) {
      fs::copy_file(from.path() + "/" + name, live.path() + "/" + name,
                    fs::copy_options::overwrite_existing);
    }
  };
  install(first);
  TestDaemon daemon(tlsSettings(live.path() + "/server.pem", live.path() + "/server.key"));
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  TlsClient held(daemon.Port(), first.path() + "/ca.pem");
  ASSERT_TRUE(held.Connected());

  install(second);
  ASSERT_EQ(::kill(daemon.Pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.WaitForLog("SIGHUP: read the TLS certificate and key again")) << daemon.Log();
  EXPECT_FALSE(TlsClient(daemon.Port(), first.path() + "/ca.pem").Connected());
  TlsClient renewed(daemon.Port(), second.path() + "/ca.pem");
  ASSERT_TRUE(renewed.Connected());
  EXPECT_EQ(ParseRawResponse(renewed.Exchange(std::string(kMissingPage))).Status, 404);
  std::string reply = held.Exchange(std::string(kMissingPage));
  EXPECT_EQ(ParseRawResponse(reply).Status, 404) << reply;

  std::ofstream(live.path() + "/server.key") << "not a key\n";
  ASSERT_EQ(::kill(daemon.Pid(), SIGHUP), 0);
  EXPECT_TRUE(daemon.WaitForLog("SIGHUP: tls_private_key \"" + live.path() +
                                "/server.key\": no private key in PEM form"))
      << daemon.Log();
  EXPECT_TRUE(TlsClient(daemon.Port(), second.path() + "/ca.pem").Connected());
}

// Beside https, "http_redirect_port" answers every plain request with a 308 to the same host and
// target on the TLS port, reading no body and storing nothing; a request without a usable Host
// gets 400. Its connections are held to the header deadline of the public listener.
TEST(DaemonHttpsRedirect, SendsEveryPlainRequestToHttps) {
  TempDir certificates;
  ASSERT_TRUE(MakeTestCertificates(certificates.path(), "glimra redirect test CA"));
  const int redirect_port = FreeLoopbackPort();
  ASSERT_NE(redirect_port, 0);
  TestDaemon daemon(tlsSettings(certificates.path() + "/server.pem",
                                certificates.path() + "/server.key",
                                R"(, "header_timeout": "1s", "http_redirect_port": ")" +
                                    std::to_string(redirect_port) + "\""));
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  const std::string tls_port = std::to_string(daemon.Port());
  EXPECT_TRUE(daemon.WaitForLog("Redirects to https on 127.0.0.1:" +
                                std::to_string(redirect_port) + " (308 to port " + tls_port + ")"))
      << daemon.Log();

  struct Case {
    std::string Name;
    std::string Request;
    int Status;
    std::string Location;  // Empty: none.
  };
  const std::string body(200000, 'x');
  const std::vector<Case> cases = {
      {"a path with a query",
       "GET /download/abc?x=1&y=%2F HTTP/1.1\r\nHost: drops.example:8080\r\n\r\n", 308,
       "https://drops.example:" + tls_port + "/download/abc?x=1&y=%2F"},
      {"a host without a port", "GET / HTTP/1.1\r\nHost: drops.example\r\n\r\n", 308,
       "https://drops.example:" + tls_port + "/"},
      {"an IPv6 host",
       "GET /page?x HTTP/1.1\r\nHost: [::1]:" + std::to_string(redirect_port) + "\r\n\r\n", 308,
       "https://[::1]:" + tls_port + "/page?x"},
      {"HTTP/1.0 with a host", "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 308,
       "https://127.0.0.1:" + tls_port + "/a"},
      {"a HEAD", "HEAD /b HTTP/1.1\r\nHost: h.example\r\n\r\n", 308,
       "https://h.example:" + tls_port + "/b"},
      {"an upload with a body",
       "POST /upload HTTP/1.1\r\nHost: h.example\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       308, "https://h.example:" + tls_port + "/upload"},
      {"a chunked upload",
       "POST /upload HTTP/1.1\r\nHost: h.example\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       308, "https://h.example:" + tls_port + "/upload"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n\r\n", 400, ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 400, ""},
      {"a host that is no host[:port]",
       "GET / HTTP/1.1\r\nHost: a.example/evil?\r\n\r\n", 400, ""},
      {"a host with a space", "GET / HTTP/1.1\r\nHost: a.example x\r\n\r\n", 400, ""},
      {"an unreadable request", "NOT HTTP\r\n\r\n", 400, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::string raw = SendRawHttp(redirect_port, test.Request);
    RawResponse reply = ParseRawResponse(raw);
    EXPECT_EQ(reply.Status, test.Status) << raw;
    EXPECT_EQ(reply.Header("Location"), test.Location);
    // HTTP/1.0 closes by default; HTTP/1.1 is told.
    EXPECT_EQ(reply.Header("Connection"), raw.starts_with("HTTP/1.0") ? "" : "close") << raw;
    EXPECT_EQ(raw.find("HTTP/", 1), std::string::npos) << "one reply only: " << raw;
  }
  // Nothing reached the store.
  EXPECT_TRUE(fs::is_empty(daemon.StoragePath()));

  // A silent connection is cut by the header deadline, as on the public listener.
  UniqueFd silent = ConnectLoopback(redirect_port);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(WaitForClose(silent.get(), std::chrono::seconds(10)));
  // https goes on beside it.
  TlsClient client(daemon.Port(), certificates.path() + "/ca.pem");
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(ParseRawResponse(client.Exchange(std::string(kMissingPage))).Status, 404);
}

// Start-up refuses settings whose files cannot serve https: exit 1, and a line that names the
// file (or the keys) and what is wrong.
TEST(DaemonHttpsStart, RefusesFilesThatCannotServe) {
  TempDir files;
  ASSERT_TRUE(MakeTestCertificates(files.path(), "glimra refusal test CA"));
  TempDir other;
  ASSERT_TRUE(MakeTestCertificates(other.path(), "glimra other test CA"));
  std::ofstream(files.path() + "/notes.txt") << "not a PEM file\n";
  const std::string certificate = files.path() + "/server.pem";
  const std::string key = files.path() + "/server.key";
  struct Case {
    std::string Name;
    std::string Settings;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"missing certificate",
       R"("tls_certificate": ")" + files.path() + R"(/absent.pem", "tls_private_key": ")" + key +
           "\"",
       "tls_certificate \"" + files.path() + "/absent.pem\": "},
      {"missing key",
       R"("tls_certificate": ")" + certificate + R"(", "tls_private_key": ")" + files.path() +
           "/absent.key\"",
       "tls_private_key \"" + files.path() + "/absent.key\": "},
      {"certificate not PEM",
       R"("tls_certificate": ")" + files.path() + R"(/notes.txt", "tls_private_key": ")" + key +
           "\"",
       "tls_certificate \"" + files.path() + "/notes.txt\": no certificate in PEM form"},
      {"key not PEM",
       R"("tls_certificate": ")" + certificate + R"(", "tls_private_key": ")" + files.path() +
           "/notes.txt\"",
       "tls_private_key \"" + files.path() + "/notes.txt\": no private key in PEM form"},
      {"a certificate as the key",
       R"("tls_certificate": ")" + certificate + R"(", "tls_private_key": ")" + certificate + "\"",
       "tls_private_key \"" + certificate + "\": no private key in PEM form"},
      {"key of another certificate",
       R"("tls_certificate": ")" + certificate + R"(", "tls_private_key": ")" + other.path() +
           "/server.key\"",
       "tls_private_key \"" + other.path() +
           "/server.key\": does not belong to the certificate in \"" + certificate + "\""},
      {"certificate alone", R"("tls_certificate": ")" + certificate + "\"",
       "\"tls_certificate\" and \"tls_private_key\" go together"},
      {"key alone", R"("tls_private_key": ")" + key + "\"",
       "\"tls_certificate\" and \"tls_private_key\" go together"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.Name);
    TempDir directory;
    std::ofstream(directory.path() + "/glimra.json")
        << R"({"port":"0","storage_path":"s","bind_address":"127.0.0.1", )" << refused.Settings
        << "}";
    ProcessOutput output = RunProcess({GlimraBinary(), "server"}, directory.path());
    EXPECT_EQ(output.ExitStatus, 1);
    EXPECT_NE(output.Stderr.find(refused.Message), std::string::npos) << output.Stderr;
  }
}

}  // namespace
}  // namespace glimra::server
