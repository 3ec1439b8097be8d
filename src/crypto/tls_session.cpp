/*
 * Wraps an OpenSSL connection in calls that behave like recv, send and sendfile. Read, Write and
 * SendFile each clear the thread's error queue and errno, make one OpenSSL call, and pass a
 * failure to failed, which sets errno and the wanted direction. A fatal failure sets broken_,
 * which stops all later traffic; Shutdown sets shut_, which stops just the sending side.
 */
#include "crypto/tls_session.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace glimra::crypto {

void TlsDeleter::operator()(ssl_st* tls) const { SSL_free(tls); }

TlsSession::~TlsSession() = default;

bool TlsSession::Established() const { return SSL_is_init_finished(tls_.get()) == 1; }

ssize_t TlsSession::failed(int result, Direction& wants) {
  // Saved first, as the calls below may change errno before the socket's own error is reported.
  const int saved = errno;
  const int kind = SSL_get_error(tls_.get(), result);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      wants = Direction::kRead;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      wants = Direction::kWrite;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      // This call reports the socket's errno; later ones find broken_ set and give EPROTO.
      // failure_ is left alone, as TLS has no reason to tell.
      broken_ = true;
      ERR_clear_error();
      // The socket failed (a reset, most likely); with no errno, the peer went away.
      errno = saved != 0 ? saved : ECONNRESET;
      return -1;
    default: {
      broken_ = true;
      unsigned long code = ERR_peek_last_error();
      const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
      failure_ = reason != nullptr ? reason : "TLS failure " + std::to_string(kind);
      ERR_clear_error();
      errno = EPROTO;
      return -1;
    }
  }
}

ssize_t TlsSession::Read(std::span<char> into) {
  if (broken_) {
    errno = EPROTO;
    return -1;
  }
  // The queue is the thread's: a failure left there by another connection must not be read as
  // this one's.
  ERR_clear_error();
  errno = 0;
  const int asked = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  const int result = SSL_read(tls_.get(), into.data(), asked);
  if (result > 0) return result;
  return failed(result, read_wants_);
}

ssize_t TlsSession::Write(std::string_view bytes) {
  if (broken_ || shut_) {
    errno = broken_ ? EPROTO : EPIPE;
    return -1;
  }
  // SSL_write with zero bytes is undefined, so an empty write ends here.
  if (bytes.empty()) return 0;
  ERR_clear_error();
  errno = 0;
  const int asked = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  const int result = SSL_write(tls_.get(), bytes.data(), asked);
  if (result > 0) return result;
  return failed(result, write_wants_);
}

bool TlsSession::KernelSends() const {
  return Established() && BIO_get_ktls_send(SSL_get_wbio(tls_.get()));
}

ssize_t TlsSession::SendFile(int file, off_t offset, std::size_t count) {
  if (broken_ || shut_) {
    errno = broken_ ? EPROTO : EPIPE;
    return -1;
  }
  if (!KernelSends()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (count == 0) return 0;
  ERR_clear_error();
  errno = 0;
  const ossl_ssize_t result = SSL_sendfile(tls_.get(), file, offset, count, 0);
  // Zero is a result here, not a failure as in Write: it tells the caller that the file has no
  // more bytes.
  if (result >= 0) return static_cast<ssize_t>(result);
  return failed(-1, write_wants_);
}

void TlsSession::Shutdown() {
  if (broken_ || shut_ || !Established()) return;
  // Set before the call, so that close_notify is tried once whatever SSL_shutdown returns.
  shut_ = true;
  ERR_clear_error();
  // Sends close_notify; 0 says that the peer's has not come, which nobody waits for.
  (void)SSL_shutdown(tls_.get());
  ERR_clear_error();
}

}  // namespace glimra::crypto
