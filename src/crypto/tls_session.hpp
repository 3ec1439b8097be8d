#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's TLS connection (SSL), declared only: no header of crypto/ shows OpenSSL's.
struct ssl_st;

namespace glimra::crypto {

// Frees an OpenSSL TLS connection; the deleter of TlsSession's handle.
struct TlsDeleter {
  void operator()(ssl_st* tls) const;
};

// One TLS connection in the server's role over a non-blocking socket it does not own. The
// handshake runs inside the first Read or Write. The calls follow recv(2) and send(2): -1 leaves
// the reason in errno, EAGAIN meaning that the socket must first be ready for what Wants says
// (a read may need to write, and a write to read).
class TlsSession {
 public:
  enum class Direction { kRead, kWrite };

  explicit TlsSession(std::unique_ptr<ssl_st, TlsDeleter> tls) : tls_(std::move(tls)) {}
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // As recv(2): bytes read into `into`; 0 once the peer has closed (with or without its
  // close_notify); -1 with errno EAGAIN (see ReadWants), EPROTO when TLS failed (a handshake
  // failure included: see HandshakeFailed and Failure), or the socket's own errno.
  ssize_t Read(std::span<char> into);

  // As send(2): the count of bytes of `bytes` taken (one record or more), -1 as Read fails. After
  // EAGAIN the next call must pass the same bytes again, or more that begin with them.
  ssize_t Write(std::string_view bytes);

  // Whether the kernel encrypts what this connection sends (kernel TLS, which OpenSSL sets up at
  // the end of the handshake where the system offers it for the cipher agreed). False before the
  // handshake has completed.
  bool KernelSends() const;

  // As sendfile(2) through kernel TLS: sends up to `count` bytes of `file` from `offset` and gives
  // the count sent (the caller advances its offset by it), 0 when the file ends at `offset`, -1
  // as Write fails. Without KernelSends, -1 with errno EOPNOTSUPP and the session unharmed: the
  // caller sends the file's bytes through Write instead.
  ssize_t SendFile(int file, off_t offset, std::size_t count);

  // What the socket must be ready for before the read, or the write, that said EAGAIN goes on.
  Direction ReadWants() const { return read_wants_; }
  Direction WriteWants() const { return write_wants_; }

  // Whether the handshake has completed.
  bool Established() const;
  // Whether the handshake failed (the peer spoke no TLS, or none this side accepts).
  bool HandshakeFailed() const { return broken_ && !Established(); }
  // OpenSSL's text for the failure that gave EPROTO, e.g. "http request".
  const std::string& Failure() const { return failure_; }

  // Sends close_notify once, when the handshake has completed and TLS has not failed; does not
  // wait for the peer's. Whatever the socket does not take at once is dropped.
  void Shutdown();

 private:
  // Turns a failed SSL_read, SSL_write or SSL_sendfile's `result` into -1 and errno; `wants`
  // records the direction after EAGAIN.
  ssize_t failed(int result, Direction& wants);

  std::unique_ptr<ssl_st, TlsDeleter> tls_;
  Direction read_wants_ = Direction::kRead;
  Direction write_wants_ = Direction::kWrite;
  bool broken_ = false;  // A fatal TLS failure: nothing more may be read, written or shut down.
  bool shut_ = false;    // close_notify has gone out.
  std::string failure_;
};

}  // namespace glimra::crypto
