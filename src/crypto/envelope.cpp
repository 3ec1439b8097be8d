#include "crypto/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "crypto/base64.hpp"
#include "crypto/cipher_context.hpp"
#include "crypto/random.hpp"

namespace glimra::crypto {
namespace {

// The sealing and opening loops work through the data in pieces of this many bytes, so that the
// ciphertext goes to base64 (and base64 to the cipher) while it is still in the cache, and no
// whole-size intermediate buffer is needed. A multiple of 3 keeps every piece's base64 free of
// padding; a multiple of 16 keeps the cipher's blocks whole.
constexpr std::size_t kPieceSize = std::size_t{3} * 16 * 1024;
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

}  // namespace

Result<std::string> GenerateKey() {
  std::string key(kKeySize, '\0');
  if (Result<void> filled = FillRandom(std::span(asBytes(key), key.size())); !filled.ok()) {
    return filled.error();
  }
  return key;
}

Result<EnvelopeSealer> EnvelopeSealer::Start(std::string_view key, std::string& text) {
  const EVP_CIPHER* cipher = cipherForKeySize(key.size());
  if (cipher == nullptr) {
    return invalidKeyLength();
  }
  std::array<unsigned char, kNonceSize> nonce{};
  if (Result<void> filled = FillRandom(nonce); !filled.ok()) return filled.error();
  CipherContext context = MakeCipherContext();
  if (!context ||
      EVP_EncryptInit_ex(context.get(), cipher, nullptr, asBytes(key), nonce.data()) != 1) {
    return cipherFailure();
  }
  // The nonce is a whole number of base64 groups, so each part of the blob can be encoded apart.
  static_assert(kNonceSize % 3 == 0);
  AppendBase64(text, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()),
               Base64Alphabet::kUrlSafe);
  return EnvelopeSealer(std::move(context));
}

Result<void> EnvelopeSealer::Update(std::string_view plaintext, std::string& text) {
  while (!plaintext.empty()) {
    const std::size_t count = std::min(kPieceSize, plaintext.size());
    const std::size_t carried = piece_.size();
    piece_.resize(carried + count);
    int written = 0;
    if (EVP_EncryptUpdate(context_.get(), asBytes(piece_) + carried, &written, asBytes(plaintext),
                          static_cast<int>(count)) != 1 ||
        static_cast<std::size_t>(written) != count) {
      return cipherFailure();
    }
    // Only whole groups of three bytes are encoded now, so that the text has no padding inside.
    const std::size_t whole = piece_.size() / 3 * 3;
    AppendBase64(text, std::string_view(piece_.data(), whole), Base64Alphabet::kUrlSafe);
    piece_.erase(0, whole);
    plaintext.remove_prefix(count);
  }
  return {};
}

Result<void> EnvelopeSealer::Finish(std::string& text) {
  const std::size_t carried = piece_.size();
  piece_.resize(carried + kTagSize);
  int final_written = 0;
  if (EVP_EncryptFinal_ex(context_.get(), asBytes(piece_) + carried, &final_written) != 1 ||
      final_written != 0 ||
      EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          asBytes(piece_) + carried) != 1) {
    return cipherFailure();
  }
  AppendBase64(text, piece_, Base64Alphabet::kUrlSafe);
  piece_.clear();
  return {};
}

struct EnvelopeOpener::State {
  explicit State(std::string_view key_bytes)
      : Key(key_bytes),
        Cipher(cipherForKeySize(key_bytes.size())),
        Decoder(Pending, Base64Alphabet::kUrlSafe) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { OPENSSL_cleanse(Key.data(), Key.size()); }

  // Decrypts what `Pending` holds beyond the held-back tag, leaving only that tail in it. The
  // first failure of the cipher is kept for `Finish`, so that errors of the text come first.
  void Consume(std::string& plaintext) {
    if (Failure) {
      Pending.clear();
      return;
    }
    if (Cipher == nullptr) {
      Failure = invalidKeyLength();
      Pending.clear();
      return;
    }
    std::size_t offset = 0;
    if (!Context) {
      if (Pending.size() < kNonceSize) {
        return;
      }
      Context = MakeCipherContext();
      if (!Context ||
          EVP_DecryptInit_ex(Context.get(), Cipher, nullptr, asBytes(Key), asBytes(Pending)) != 1) {
        Failure = cipherFailure();
        Pending.clear();
        return;
      }
      offset = kNonceSize;
    }
    if (Pending.size() - offset > kTagSize) {
      const std::size_t count = Pending.size() - offset - kTagSize;
      const std::size_t start = plaintext.size();
      plaintext.resize(start + count);
      int written = 0;
      if (EVP_DecryptUpdate(Context.get(), asBytes(plaintext) + start, &written,
                            asBytes(Pending) + offset, static_cast<int>(count)) != 1 ||
          static_cast<std::size_t>(written) != count) {
        Failure = cipherFailure();
        Pending.clear();
        return;
      }
      offset += count;
    }
    Pending.erase(0, offset);
  }

  std::string Key;
  const EVP_CIPHER* Cipher;
  // Decoded bytes not yet decrypted: at most one piece, then only the possible tag.
  std::string Pending;
  Base64Decoder Decoder;
  CipherContext Context;
  std::optional<Error> Failure;
};

EnvelopeOpener::EnvelopeOpener(std::string_view key) : state_(std::make_unique<State>(key)) {}
EnvelopeOpener::EnvelopeOpener(EnvelopeOpener&&) noexcept = default;
EnvelopeOpener& EnvelopeOpener::operator=(EnvelopeOpener&&) noexcept = default;
EnvelopeOpener::~EnvelopeOpener() = default;

Result<void> EnvelopeOpener::Update(std::string_view text, std::string& plaintext) {
  for (std::size_t position = 0; position < text.size(); position += kTextPieceSize) {
    if (!state_->Decoder.Feed(text.substr(position, kTextPieceSize))) {
      return Error::InvalidInput("invalid base64 text");
    }
    state_->Consume(plaintext);
  }
  return {};
}

Result<void> EnvelopeOpener::Finish(std::string& plaintext) {
  State& state = *state_;
  if (!state.Decoder.Finish()) {
    return Error::InvalidInput("invalid base64 text");
  }
  state.Consume(plaintext);
  if (state.Failure) {
    return *state.Failure;
  }
  if (!state.Context) {
    return Error::Crypto("ciphertext too short");
  }
  unsigned char unused[kTagSize];
  int written = 0;
  if (state.Pending.size() < kTagSize ||
      EVP_CIPHER_CTX_ctrl(state.Context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          state.Pending.data()) != 1 ||
      EVP_DecryptFinal_ex(state.Context.get(), unused, &written) != 1) {
    return authenticationFailure();
  }
  return {};
}

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  std::string text;
  text.reserve(Base64EncodedLength(kNonceSize + data.size() + kTagSize));
  Result<EnvelopeSealer> sealer = EnvelopeSealer::Start(key, text);
  if (!sealer.ok()) {
    return sealer.error();
  }
  if (Result<void> sealed = sealer.value().Update(data, text); !sealed.ok()) {
    return sealed.error();
  }
  if (Result<void> sealed = sealer.value().Finish(text); !sealed.ok()) {
    return sealed.error();
  }
  return text;
}

Result<std::string> Decrypt(std::string_view crypto_text, std::string_view key) {
  std::string plaintext;
  plaintext.reserve(crypto_text.size() / 4 * 3);
  EnvelopeOpener opener(key);
  Result<void> opened = opener.Update(crypto_text, plaintext);
  if (opened.ok()) {
    opened = opener.Finish(plaintext);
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

Result<std::string> DecodeUsableKeyText(std::string_view key_text) {
  Result<std::string> key = DecodeKeyText(key_text);
  if (!key.ok()) {
    return key;
  }
  if (cipherForKeySize(key.value().size()) == nullptr) {
    OPENSSL_cleanse(key.value().data(), key.value().size());
    return Error::InvalidInput("invalid key length");
  }
  return key;
}

}  // namespace glimra::crypto
