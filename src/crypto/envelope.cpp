#include "crypto/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "crypto/base64.hpp"
#include "crypto/cipher_context.hpp"

namespace glimra::crypto {
namespace {

// The sealing and opening loops work through the data in pieces of this many bytes, so that the
// ciphertext goes to base64 (and base64 to the cipher) while it is still in the cache, and no
// whole-size intermediate buffer is needed. A multiple of 3 keeps every piece's base64 free of
// padding; a multiple of 16 keeps the cipher's blocks whole.
constexpr std::size_t kPieceSize = 3 * 16 * 1024;
// The matching piece of envelope text when opening: its 4/3.
constexpr std::size_t kTextPieceSize = kPieceSize / 3 * 4;

const unsigned char* asBytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* asBytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Returns the GCM cipher for a key of `key_size` bytes, or null for a length AES does not take.
const EVP_CIPHER* cipherForKeySize(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

Error invalidKeyLength() { return Error::Crypto("invalid key length"); }
Error cipherFailure() { return Error::Crypto("cipher setup failed"); }
Error authenticationFailure() { return Error::Crypto("message authentication failed"); }

// Opens a blob as it is decoded: the nonce sets the cipher up, and the last 16 bytes seen so far
// are held back as the possible tag until the text ends.
class Opener {
 public:
  Opener(const EVP_CIPHER* cipher, std::string_view key, std::string& plaintext)
      : cipher_(cipher), key_(key), plaintext_(plaintext) {}

  // Takes what `pending` holds beyond the held-back tag, leaving only that tail in it.
  Result<void> Consume(std::string& pending) {
    std::size_t offset = 0;
    if (!context_) {
      if (pending.size() < kNonceSize) {
        return {};
      }
      context_ = MakeCipherContext();
      if (!context_ || EVP_DecryptInit_ex(context_.get(), cipher_, nullptr, asBytes(key_),
                                          asBytes(pending)) != 1) {
        return cipherFailure();
      }
      offset = kNonceSize;
    }
    if (pending.size() - offset > kTagSize) {
      const std::size_t count = pending.size() - offset - kTagSize;
      const std::size_t start = plaintext_.size();
      plaintext_.resize(start + count);
      int written = 0;
      if (EVP_DecryptUpdate(context_.get(), asBytes(plaintext_) + start, &written,
                            asBytes(pending) + offset, static_cast<int>(count)) != 1 ||
          static_cast<std::size_t>(written) != count) {
        return cipherFailure();
      }
      offset += count;
    }
    pending.erase(0, offset);
    return {};
  }

  // Checks the tag, which `pending` holds after the last `Consume`.
  Result<void> Finish(std::string& pending) {
    if (!context_) {
      return Error::Crypto("ciphertext too short");
    }
    if (pending.size() < kTagSize ||
        EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            pending.data()) != 1) {
      return authenticationFailure();
    }
    int written = 0;
    if (EVP_DecryptFinal_ex(context_.get(), asBytes(plaintext_) + plaintext_.size(), &written) !=
        1) {
      return authenticationFailure();
    }
    return {};
  }

 private:
  const EVP_CIPHER* cipher_;
  std::string_view key_;
  std::string& plaintext_;
  CipherContext context_;
};

}  // namespace

Result<std::string> GenerateKey() {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(asBytes(key), static_cast<int>(key.size())) != 1) {
    return Error::Internal("random source failed");
  }
  return key;
}

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = cipherForKeySize(key.size());
  if (cipher == nullptr) {
    return invalidKeyLength();
  }
  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Error::Internal("random source failed");
  }
  const CipherContext context = MakeCipherContext();
  if (!context ||
      EVP_EncryptInit_ex(context.get(), cipher, nullptr, asBytes(key), nonce.data()) != 1) {
    return cipherFailure();
  }

  std::string text;
  text.reserve(Base64EncodedLength(kNonceSize + data.size() + kTagSize));
  // The nonce is a whole number of base64 groups, so each part of the blob can be encoded apart.
  static_assert(kNonceSize % 3 == 0);
  AppendBase64(text, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()),
               Base64Alphabet::kUrlSafe);

  std::string piece(std::min(kPieceSize, data.size()) + kTagSize, '\0');
  std::size_t position = 0;
  while (true) {
    const std::size_t count = std::min(kPieceSize, data.size() - position);
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), asBytes(piece), &written, asBytes(data) + position,
                          static_cast<int>(count)) != 1 ||
        static_cast<std::size_t>(written) != count) {
      return cipherFailure();
    }
    position += count;
    if (position == data.size()) {
      int final_written = 0;
      if (EVP_EncryptFinal_ex(context.get(), asBytes(piece) + count, &final_written) != 1 ||
          final_written != 0 ||
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                              asBytes(piece) + count) != 1) {
        return cipherFailure();
      }
      AppendBase64(text, std::string_view(piece.data(), count + kTagSize),
                   Base64Alphabet::kUrlSafe);
      break;
    }
    AppendBase64(text, std::string_view(piece.data(), count), Base64Alphabet::kUrlSafe);
  }
  OPENSSL_cleanse(piece.data(), piece.size());
  return text;
}

Result<std::string> Decrypt(std::string_view crypto_text, std::string_view key) {
  const EVP_CIPHER* cipher = cipherForKeySize(key.size());
  if (cipher == nullptr) {
    // Bad text is reported before a bad key.
    if (!DecodeBase64(crypto_text, Base64Alphabet::kUrlSafe).ok()) {
      return Error::InvalidInput("invalid base64 text");
    }
    return invalidKeyLength();
  }

  std::string plaintext;
  plaintext.reserve(crypto_text.size() / 4 * 3);
  std::string pending;
  pending.reserve(std::min(kTextPieceSize, crypto_text.size()) / 4 * 3 + kNonceSize + kTagSize + 3);
  Base64Decoder decoder(pending, Base64Alphabet::kUrlSafe);
  Opener opener(cipher, key, plaintext);

  // Errors of the text come first; a cipher failure waits until the whole text has been read.
  Result<void> opened;
  for (std::size_t position = 0; position < crypto_text.size(); position += kTextPieceSize) {
    if (!decoder.Feed(crypto_text.substr(position, kTextPieceSize))) {
      return Error::InvalidInput("invalid base64 text");
    }
    if (opened.ok()) {
      opened = opener.Consume(pending);
    }
    if (!opened.ok()) {
      pending.clear();
    }
  }
  if (!decoder.Finish()) {
    return Error::InvalidInput("invalid base64 text");
  }
  if (opened.ok()) {
    opened = opener.Consume(pending);
  }
  if (opened.ok()) {
    opened = opener.Finish(pending);
  }
  if (!opened.ok()) {
    // Unauthenticated plaintext is wiped before its memory is given back.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return opened.error();
  }
  return plaintext;
}

std::string EncodeKeyText(std::string_view key) {
  return EncodeBase64(key, Base64Alphabet::kUrlSafe);
}

Result<std::string> DecodeKeyText(std::string_view key_text) {
  return DecodeBase64(key_text, Base64Alphabet::kUrlSafe);
}

}  // namespace glimra::crypto
