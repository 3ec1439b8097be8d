/*
 * Allocates OpenSSL cipher contexts and frees them through their owning pointer.
 */
#include "crypto/cipher_context.hpp"

#include <openssl/evp.h>

namespace glimra::crypto {

void CipherContextDeleter::operator()(evp_cipher_ctx_st* context) const {
  // Also clears the key state held in the context.
  EVP_CIPHER_CTX_free(context);
}

CipherContext MakeCipherContext() { return CipherContext(EVP_CIPHER_CTX_new()); }

}  // namespace glimra::crypto
