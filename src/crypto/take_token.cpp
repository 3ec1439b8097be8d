/*
 * Derives the token that stands for a drop key, hashes bytes with SHA-256, and decodes a token or
 * verifier from its header text. A sender chains the first two: the digest of the derived token is
 * the verifier. Results are raw bytes in strings, so they may hold zero bytes and are not
 * printable.
 */
#include "crypto/take_token.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "crypto/base64.hpp"

namespace glimra::crypto {

namespace {

struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

}  // namespace

Result<std::string> DeriveTakeToken(std::string_view key) {
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string token(kTakeTokenSize, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the check against
  // kTakeTokenSize after the derivation.
  std::size_t length = token.size();
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* info = reinterpret_cast<const unsigned char*>(kTakeTokenInfo.data());
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), key_bytes, static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), info, static_cast<int>(kTakeTokenInfo.size())) <=
          0 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(token.data()), &length) <=
          0 ||
      length != kTakeTokenSize) {
    return Error::Crypto("cannot derive the take token");
  }
  return token;
}

Result<std::string> Sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return Error::Internal("cannot compute a SHA-256 digest");
  }
  return digest;
}

Result<std::string> DecodeTokenText(std::string_view text) {
  if (text.size() != Base64EncodedLength(kTakeTokenSize)) {
    return Error::InvalidInput("a token is 44 characters of padded base64url");
  }
  Result<std::string> bytes = DecodeBase64(text, Base64Alphabet::kUrlSafe);
  // The length check alone is not enough: 44 characters can decode to 31, 32 or 33 bytes,
  // depending on the padding.
  if (!bytes.ok() || bytes.value().size() != kTakeTokenSize) {
    return Error::InvalidInput("a token is 44 characters of padded base64url");
  }
  return bytes;
}

}  // namespace glimra::crypto
