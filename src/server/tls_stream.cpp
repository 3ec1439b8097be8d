#include "server/tls_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "common/log.hpp"
#include "crypto/tls_session.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The most of a file read for one write: one TLS record's worth.
constexpr std::size_t kFilePiece = 16384;

// Logs a failed handshake, at most once a second for the whole process: a port scanner or a
// client speaking plain HTTP must not flood the log.
void logHandshakeFailure(const std::string& reason) {
  static ThrottledLog failures;
  failures.Line("https: a TLS handshake failed (" + reason + "); the connection is closed");
}

// Says once for the whole process, the first time a take goes out by each way, how files leave
// over TLS: an operator learns from the log whether the kernel encrypts them.
void logFilePath(bool kernel) {
  static std::once_flag kernel_said;
  static std::once_flag pieces_said;
  if (kernel) {
    std::call_once(kernel_said,
                   [] { LogLine("https: takes go out by sendfile through kernel TLS"); });
  } else {
    std::call_once(pieces_said, [] {
      LogLine("https: takes go out in 16 KiB pieces through SSL_write (no kernel TLS here)");
    });
  }
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, std::unique_ptr<crypto::TlsSession> session)
    : socket_(std::move(socket)), session_(std::move(session)) {
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
}

TlsStream::~TlsStream() = default;

ssize_t TlsStream::Receive(std::span<char> into) {
  ssize_t count = session_->Read(into);
  if (count < 0 && errno == EPROTO && session_->HandshakeFailed()) {
    logHandshakeFailure(session_->Failure());
    errno = ECONNRESET;
  }
  return count;
}

asio::awaitable<Stream::Reception> TlsStream::ReceiveWhenReady(std::span<char> into) {
  while (true) {
    ssize_t count = Receive(into);
    if (count >= 0) co_return Reception{count, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Reception{-1, errno};
    auto [error] = co_await socket_.async_wait(readiness(Direction::kRead),
                                               asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return Reception{-1, ECANCELED};
    if (error) co_return Reception{-1, error.value()};
  }
}

ssize_t TlsStream::Send(std::string_view bytes, bool /*more*/) { return session_->Write(bytes); }

ssize_t TlsStream::SendFile(int file, off_t& offset, std::size_t count) {
  // Fixed once the handshake is done, which it is before any reply: one file never mixes ways.
  const bool kernel = session_->KernelSends();
  logFilePath(kernel);
  if (kernel) {
    ssize_t sent = session_->SendFile(file, offset, count);
    if (sent > 0) offset += sent;
    return sent;
  }
  if (piece_.empty() || piece_file_ != file || piece_offset_ != offset) {
    piece_.resize(std::min(count, kFilePiece));
    ssize_t read = ::pread(file, piece_.data(), piece_.size(), offset);
    if (read <= 0) {
      piece_.clear();
      return read;  // 0: the file ended early.
    }
    piece_.resize(static_cast<std::size_t>(read));
    piece_file_ = file;
    piece_offset_ = offset;
  }
  ssize_t sent = session_->Write(piece_);
  if (sent > 0) {
    piece_.erase(0, static_cast<std::size_t>(sent));
    offset += sent;
    piece_offset_ = offset;
    // The file's last piece has gone: a kept-alive connection does not hold the buffer.
    if (piece_.empty() && static_cast<std::size_t>(sent) == count) std::string().swap(piece_);
  }
  return sent;
}

tcp::socket::wait_type TlsStream::readiness(Direction direction) const {
  const crypto::TlsSession::Direction wanted =
      direction == Direction::kRead ? session_->ReadWants() : session_->WriteWants();
  return wanted == crypto::TlsSession::Direction::kRead ? tcp::socket::wait_read
                                                        : tcp::socket::wait_write;
}

void TlsStream::Wait(Direction direction, std::function<void(bool)> ready) {
  socket_.async_wait(
      readiness(direction),
      [ready = std::move(ready)](const boost::system::error_code& error) { ready(!error); });
}

void TlsStream::Cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void TlsStream::ShutdownSend() {
  session_->Shutdown();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace glimra::server
