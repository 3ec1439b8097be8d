#include "crypto/tls_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/unique_fd.hpp"
#include "crypto/tls_context.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/tls_terminator.hpp"

namespace glimra::crypto {
namespace {

// A server session on one end of a socket pair whose sending side holds little, so that writes
// soon find it full; the other end is the client's, blocking.
class TlsSessionPair : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestCertificates(certificates_.path(), "glimra session test CA"));
    Result<std::unique_ptr<TlsContext>> context = TlsContext::FromFiles(
        certificates_.path() + "/server.pem", certificates_.path() + "/server.key");
    ASSERT_TRUE(context.ok()) << context.error().Message;
    context_ = std::move(context).value();
    ASSERT_NO_FATAL_FAILURE(connectEnds());
    ASSERT_TRUE(server_end_ && client_end_);
    int small = 4096;
    ::setsockopt(server_end_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The client blocks.
    int flags = ::fcntl(client_end_.get(), F_GETFL);
    ::fcntl(client_end_.get(), F_SETFL, flags & ~O_NONBLOCK);
    session_ = context_->Accept(server_end_.get());
    ASSERT_NE(session_, nullptr);
  }

  // Sets the two ends: a pair of Unix sockets, over which the kernel never encrypts.
  virtual void connectEnds() {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    server_end_ = UniqueFd(ends[0]);
    client_end_ = UniqueFd(ends[1]);
  }

  // Runs the handshake inside reads of the server's session until the client's first bytes come:
  // their count, or -1.
  ssize_t readFirstBytes(std::span<char> into) {
    ssize_t count = -1;
    int waits = 0;
    while ((count = session_->Read(into)) < 0 && errno == EAGAIN && waits++ < 100) {
      waitFor(session_->ReadWants());
    }
    return count;
  }

  // The client, on a thread of its own: handshakes trusting the test CA, sends "ask", then reads
  // slowly, so that the server's socket fills, until the server closes; `closed_cleanly` when
  // that came with close_notify.
  void runClient(std::string& received, bool& closed_cleanly) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), (certificates_.path() + "/ca.pem").c_str(),
                                  nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    SSL_set_fd(tls.get(), client_end_.get());
    if (SSL_connect(tls.get()) != 1 || SSL_write(tls.get(), "ask", 3) != 3) return;
    std::string buffer(4096, '\0');
    int count = 0;
    int reads = 0;
    while ((count = SSL_read(tls.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0) {
      received.append(buffer.data(), static_cast<std::size_t>(count));
      if (++reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    closed_cleanly = SSL_get_error(tls.get(), count) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    ::shutdown(client_end_.get(), SHUT_WR);
  }

  // Waits until the server's end is ready for what the session asks.
  void waitFor(TlsSession::Direction direction) {
    pollfd waiting{server_end_.get(),
                   static_cast<short>(direction == TlsSession::Direction::kRead ? POLLIN : POLLOUT),
                   0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
  }

  TempDir certificates_;
  std::unique_ptr<TlsContext> context_;
  UniqueFd server_end_;
  UniqueFd client_end_;
  std::unique_ptr<TlsSession> session_;
};

TEST_F(TlsSessionPair, HandshakesInsideReadsAndWritesThroughAFullSocket) {
  std::mt19937 generator(11);
  const std::string payload = RandomBytes(1 << 20, generator);
  std::string received;
  bool closed_cleanly = false;
  std::thread client([&] { runClient(received, closed_cleanly); });

  // The handshake runs inside the reads, each "not now" naming what the socket must be ready for.
  char asked[16];
  ssize_t count = readFirstBytes(asked);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::string(asked, 3), "ask");
  EXPECT_TRUE(session_->Established());

  std::string_view rest = payload;
  int full = 0;
  while (!rest.empty()) {
    ssize_t sent = session_->Write(rest);
    if (sent > 0) {
      rest.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    ++full;
    waitFor(session_->WriteWants());
  }
  EXPECT_GT(full, 0);
  session_->Shutdown();
  client.join();
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";
  EXPECT_TRUE(closed_cleanly);
  // The client ended without its close_notify: the end of the stream, as TCP's.
  while ((count = session_->Read(asked)) < 0 && errno == EAGAIN) waitFor(session_->ReadWants());
  EXPECT_EQ(count, 0);
}

TEST_F(TlsSessionPair, PlainHttpFailsTheHandshakeWithItsReason) {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client_end_.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char into[64];
  EXPECT_EQ(session_->Read(into), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_TRUE(session_->HandshakeFailed());
  EXPECT_EQ(session_->Failure(), "http request");
  // Nothing more goes through a failed session, and no close_notify follows.
  EXPECT_EQ(session_->Write("x"), -1);
  session_->Shutdown();
  char left[64];
  ssize_t got = ::recv(client_end_.get(), left, sizeof left, MSG_DONTWAIT);
  EXPECT_LE(got, 0) << "the failed session sent " << got << " bytes";
}

TEST_F(TlsSessionPair, WithoutKernelTlsSendFileIsRefusedAndWritesGoOn) {
  std::string received;
  bool closed_cleanly = false;
  std::thread client([&] { runClient(received, closed_cleanly); });
  TempDir files;
  std::ofstream(files.path() + "/item", std::ios::binary) << "file bytes";
  UniqueFd file(::open((files.path() + "/item").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  // Before the handshake, and after it over sockets the kernel never encrypts.
  EXPECT_FALSE(session_->KernelSends());
  char asked[16];
  ASSERT_EQ(readFirstBytes(asked), 3);
  EXPECT_FALSE(session_->KernelSends());
  EXPECT_EQ(session_->SendFile(file.get(), 0, 10), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // The refusal left the session whole: what the caller sends instead arrives.
  EXPECT_EQ(session_->Write("written instead"), 15);
  session_->Shutdown();
  client.join();
  EXPECT_EQ(received, "written instead");
  EXPECT_TRUE(closed_cleanly);
}

// The same over TCP on loopback, where the kernel may encrypt (kernel TLS) if the system offers it.
class TlsSessionOverTcp : public TlsSessionPair {
 protected:
  void connectEnds() override {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    client_end_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client_end_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    server_end_ =
        UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  }
};

// A file sent the way a take sends it: by SendFile where the kernel encrypts, otherwise by
// Write in pieces. Which way ran is recorded with the test's result; only a system that offers
// kernel TLS runs the first.
TEST_F(TlsSessionOverTcp, SendsAFileWholeWhicheverWayTheSystemOffers) {
  std::mt19937 generator(12);
  const std::string contents = RandomBytes(1 << 20, generator);
  TempDir files;
  std::ofstream(files.path() + "/item", std::ios::binary) << contents;
  UniqueFd file(::open((files.path() + "/item").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  std::string received;
  bool closed_cleanly = false;
  std::thread client([&] { runClient(received, closed_cleanly); });
  char asked[16];
  ASSERT_EQ(readFirstBytes(asked), 3);
  const bool kernel = session_->KernelSends();
  RecordProperty("kernel_tls_send", kernel ? "yes" : "no");
  std::cout << "kernel TLS send: " << (kernel ? "yes, SendFile" : "no, Write in pieces") << "\n";
  off_t offset = 0;
  const off_t size = static_cast<off_t>(contents.size());
  int waits = 0;
  while (offset < size && waits < 100000) {
    ssize_t sent = -1;
    if (kernel) {
      sent = session_->SendFile(file.get(), offset, static_cast<std::size_t>(size - offset));
    } else {
      const std::size_t piece =
          std::min<std::size_t>(16384, static_cast<std::size_t>(size - offset));
      sent = session_->Write(
          std::string_view(contents).substr(static_cast<std::size_t>(offset), piece));
    }
    if (sent > 0) {
      offset += sent;
      continue;
    }
    ASSERT_EQ(sent, -1);
    ASSERT_EQ(errno, EAGAIN);
    ++waits;
    waitFor(session_->WriteWants());
  }
  EXPECT_EQ(offset, size);
  // Room for close_notify, which Shutdown does not wait for; the end of the stream follows it
  // whatever happens, so that the client ends.
  waitFor(TlsSession::Direction::kWrite);
  session_->Shutdown();
  ::shutdown(server_end_.get(), SHUT_WR);
  client.join();
  EXPECT_TRUE(received == contents) << received.size() << " of " << contents.size() << " bytes";
  EXPECT_TRUE(closed_cleanly);
}

}  // namespace
}  // namespace glimra::crypto
