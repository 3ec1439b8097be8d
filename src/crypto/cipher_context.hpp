#pragma once

#include <memory>

// OpenSSL's cipher context (EVP_CIPHER_CTX), declared only: the headers of crypto/ show no OpenSSL
// header to the rooms that include them, so that nothing outside crypto/ calls OpenSSL.
struct evp_cipher_ctx_st;

namespace glimra::crypto {

// Frees an OpenSSL cipher context; the deleter of `CipherContext`.
struct CipherContextDeleter {
  void operator()(evp_cipher_ctx_st* context) const;
};

// An owned OpenSSL cipher context. Null when OpenSSL could not allocate one.
using CipherContext = std::unique_ptr<evp_cipher_ctx_st, CipherContextDeleter>;

CipherContext MakeCipherContext();

}  // namespace glimra::crypto
