/*
 * Turns a drop key and a passphrase into the second key that seals the drop, builds the verifier
 * from both keys, and reads and writes the prefixed key text. DerivePassphraseKey runs the chain:
 * a salt from the drop key, scrypt over the passphrase, then HKDF over the two secrets joined.
 * PassphraseVerifier needs that result, so the derivation comes first. Nothing is kept between
 * calls, and a failing step hands its error straight to the caller.
 */
#include "crypto/passphrase.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/take_token.hpp"

namespace glimra::crypto {

namespace {

// The length of K, of S and of K2.
constexpr std::size_t kSecretSize = 32;
// How much of each token's digest goes into a half of the verifier.
constexpr std::size_t kVerifierHalf = 16;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextDeleter {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter>;

// A context of the key derivation function `name`, or null when OpenSSL has none.
KdfContext kdfContext(const char* name) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return nullptr;
  // The context takes its own reference to the algorithm, so `kdf` may be freed on return.
  return KdfContext(EVP_KDF_CTX_new(kdf.get()));
}

// Wipes a secret it owns when it goes.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size, '\0') {}
  // Not copyable, so that no second buffer holds the secret. Text that outgrows its capacity
  // leaves the old buffer unwiped, so reserve before appending.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::string& Text() { return bytes_; }

 private:
  std::string bytes_;
};

// HKDF-SHA256 of `input` with no salt and `info`, `size` bytes.
Result<std::string> hkdf(std::string_view input, std::string_view info, std::size_t size) {
  KdfContext context = kdfContext(OSSL_KDF_NAME_HKDF);
  if (!context) return Error::Crypto("cannot set up HKDF");
  // OpenSSL's parameter API takes non-const pointers but only reads through them.
  std::array<OSSL_PARAM, 4> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(input.data()),
                                        input.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // HKDF expands to exactly `size` bytes: 16 for the salt, 32 for K2. The differing info strings
  // keep the two outputs unrelated.
  std::string output(size, '\0');
  if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(output.data()), size,
                     params.data()) != 1) {
    return Error::Crypto("cannot derive with HKDF");
  }
  return output;
}

}  // namespace

bool IsUsablePassphrase(std::string_view passphrase) {
  // Counts bytes, not characters: 1024 ASCII letters pass, but 513 two-byte UTF-8 letters make
  // 1026 bytes and do not.
  return !passphrase.empty() && passphrase.size() <= kMaxPassphraseSize;
}

Result<std::string> PassphraseSalt(std::string_view key) {
  // A salt derived from the key needs no storage: whoever holds the key computes it again, and one
  // passphrase under two keys gets two salts.
  return hkdf(key, kPassphraseSaltInfo, kPassphraseSaltSize);
}

Result<std::string> StretchPassphrase(std::string_view passphrase, std::string_view salt) {
  KdfContext context = kdfContext(OSSL_KDF_NAME_SCRYPT);
  if (!context) return Error::Crypto("cannot set up scrypt");
  // The parameters hold addresses, not values, so these locals must live until EVP_KDF_derive has
  // run.
  std::uint64_t cost = kScryptCost;
  std::uint32_t block_size = kScryptBlockSize;
  std::uint32_t parallelism = kScryptParallelism;
  std::uint64_t memory_cap = kScryptMemoryCap;
  std::array<OSSL_PARAM, 7> params = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char*>(passphrase.data()), passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &cost),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &block_size),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &parallelism),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &memory_cap),
      OSSL_PARAM_construct_end()};
  std::string stretched(kSecretSize, '\0');
  if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(stretched.data()),
                     stretched.size(), params.data()) != 1) {
    return Error::Crypto("cannot stretch the passphrase with scrypt");
  }
  return stretched;
}

Result<std::string> DerivePassphraseKey(std::string_view key, std::string_view passphrase) {
  if (!IsUsablePassphrase(passphrase)) {
    return Error::InvalidInput("a passphrase has 1 to 1024 bytes");
  }
  Result<std::string> salt = PassphraseSalt(key);
  if (!salt.ok()) return salt.error();
  Result<std::string> stretched = StretchPassphrase(passphrase, salt.value());
  if (!stretched.ok()) return stretched.error();
  SecretBytes input(0);
  // Room for both parts, 64 bytes with a 32-byte key, so that neither append reallocates and
  // leaves key bytes in a freed block.
  input.Text().reserve(key.size() + stretched.value().size());
  input.Text().append(key).append(stretched.value());
  OPENSSL_cleanse(stretched.value().data(), stretched.value().size());
  return hkdf(input.Text(), kPassphraseKeyInfo, kSecretSize);
}

Result<std::string> PassphraseVerifier(std::string_view key, std::string_view passphrase_key) {
  std::string verifier;
  // The order is fixed: K fills bytes 0 to 15, K2 bytes 16 to 31. A wrong passphrase with the
  // right K changes just the second half; a wrong K changes K2 too, and so both halves.
  for (std::string_view secret : {key, passphrase_key}) {
    Result<std::string> token = DeriveTakeToken(secret);
    if (!token.ok()) return token.error();
    Result<std::string> digest = Sha256(token.value());
    if (!digest.ok()) return digest.error();
    verifier.append(std::string_view(digest.value()).substr(0, kVerifierHalf));
  }
  return verifier;
}

Result<DropKey> DecodeDropKeyText(std::string_view key_text) {
  if (!key_text.starts_with(kPassphraseKeyPrefix)) {
    Result<std::string> key = DecodeUsableKeyText(key_text);
    if (!key.ok()) return key.error();
    return DropKey{std::move(key).value(), false};
  }
  key_text.remove_prefix(kPassphraseKeyPrefix.size());
  Result<std::string> key = DecodeUsableKeyText(key_text);
  if (!key.ok()) return key.error();
  // The prefixed form must decode to 32 bytes: "pass." and 44 characters of padded base64url. The
  // plain form above has no such check here.
  if (key.value().size() != kSecretSize) {
    OPENSSL_cleanse(key.value().data(), key.value().size());
    return Error::InvalidInput("a passphrase drop's key has 32 bytes");
  }
  return DropKey{std::move(key).value(), true};
}

std::string EncodePassphraseKeyText(std::string_view key) {
  std::string text(kPassphraseKeyPrefix);
  text.append(EncodeKeyText(key));
  return text;
}

}  // namespace glimra::crypto
