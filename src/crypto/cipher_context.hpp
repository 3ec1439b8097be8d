#pragma once

#include <openssl/evp.h>

#include <memory>

namespace glimra::crypto {

// Frees an OpenSSL cipher context; the deleter of `CipherContext`.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// An owned OpenSSL cipher context. Null when OpenSSL could not allocate one.
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

inline CipherContext MakeCipherContext() { return CipherContext(EVP_CIPHER_CTX_new()); }

}  // namespace glimra::crypto
