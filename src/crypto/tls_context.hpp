#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/result.hpp"

// OpenSSL's TLS context (SSL_CTX), declared only: no header of crypto/ shows OpenSSL's.
struct ssl_ctx_st;

namespace glimra::crypto {

class TlsSession;

// What a TLS server presents: its certificate chain and private key, read from PEM files, with
// TLS 1.2 and 1.3 under OpenSSL's default ciphers and groups, and ALPN answering "http/1.1".
// Sessions are made from it on any thread; Reload swaps what new sessions use, while those made
// before keep what they began with.
class TlsContext {
 public:
  // Reads the certificate chain (the server's certificate first) and the private key. Fails with
  // kInvalidInput, the message naming the setting and the file, e.g. "tls_certificate
  // \"cert.pem\": no certificate in PEM form": a file that cannot be read, holds no PEM of its
  // kind, or a key that does not belong to the certificate.
  static Result<std::unique_ptr<TlsContext>> FromFiles(std::string certificate_path,
                                                       std::string key_path);

  // Made by FromFiles only.
  struct Made {
    explicit Made() = default;
  };
  TlsContext(Made, std::string certificate_path, std::string key_path);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  // Reads both files again; on success the sessions made from now on present what they hold. On
  // failure (as FromFiles says) what was loaded before stays in use.
  Result<void> Reload();

  // A server-side session over the connected socket `fd`, which stays the caller's to close.
  // Null when OpenSSL cannot allocate one.
  std::unique_ptr<TlsSession> Accept(int fd) const;

 private:
  std::string certificate_path_;
  std::string key_path_;
  mutable std::mutex mutex_;  // Guards current_ across Reload and Accept.
  std::shared_ptr<ssl_ctx_st> current_;
};

}  // namespace glimra::crypto
