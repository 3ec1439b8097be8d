#include "crypto/tls_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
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
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    server_end_ = UniqueFd(ends[0]);
    client_end_ = UniqueFd(ends[1]);
    int small = 4096;
    ::setsockopt(server_end_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The client blocks.
    int flags = ::fcntl(client_end_.get(), F_GETFL);
    ::fcntl(client_end_.get(), F_SETFL, flags & ~O_NONBLOCK);
    session_ = context_->Accept(server_end_.get());
    ASSERT_NE(session_, nullptr);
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
  std::thread client([&] {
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
      // A slow reader, so that the server's socket fills.
      if (++reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    closed_cleanly = SSL_get_error(tls.get(), count) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    ::shutdown(client_end_.get(), SHUT_WR);
  });

  // The handshake runs inside the reads, each "not now" naming what the socket must be ready for.
  char asked[16];
  ssize_t count = -1;
  int waits = 0;
  while ((count = session_->Read(asked)) < 0 && errno == EAGAIN && waits++ < 100) {
    waitFor(session_->ReadWants());
  }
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

}  // namespace
}  // namespace glimra::crypto
