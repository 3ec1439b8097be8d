#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "crypto/cipher_context.hpp"

namespace glimra::crypto {

// The length of a drop key in bytes; it selects AES-256.
inline constexpr std::size_t kKeySize = 32;
// The length of the nonce at the start of every sealed blob.
inline constexpr std::size_t kNonceSize = 12;
// The length of the authentication tag at the end of every sealed blob.
inline constexpr std::size_t kTagSize = 16;

// Returns a fresh drop key of kKeySize bytes from the system's secure random source. Fails with
// kInternal when the random source fails.
Result<std::string> GenerateKey();

// Seals `data` with AES-GCM under `key` and a fresh nonce, without associated data, and returns
// the envelope text: the padded base64url text of nonce, ciphertext and tag. A key of 16, 24 or
// 32 bytes selects AES-128, AES-192 or AES-256. Fails with kCrypto for any other key length or
// when the cipher cannot be set up, and with kInternal when the random source fails.
Result<std::string> Encrypt(std::string_view data, std::string_view key);

// Opens envelope text made by `Encrypt` and returns the plaintext bytes. Carriage returns and
// line feeds in `crypto_text` are skipped. Fails with kInvalidInput when the text is not padded
// base64url; with kCrypto for a key of the wrong length, with the message "ciphertext too short"
// when the text holds fewer bytes than a nonce, and when authentication fails (another key, an
// altered or cut text).
Result<std::string> Decrypt(std::string_view crypto_text, std::string_view key);

// Seals a plaintext that arrives in pieces. The text it appends, piece after piece, is exactly
// what `Encrypt` gives for the whole plaintext under the same nonce, so memory stays bounded by
// the largest piece however long the plaintext is. Move-only.
class EnvelopeSealer {
 public:
  // Sets up the cipher under `key` and a fresh nonce and appends the nonce's text to `text`.
  // Fails as `Encrypt` does: kCrypto for a key length AES does not take, kInternal when the random
  // source fails.
  static Result<EnvelopeSealer> Start(std::string_view key, std::string& text);

  // Seals the next piece of plaintext and appends the envelope text that is complete so far; up
  // to two bytes of ciphertext wait for the next call so that no padding lands mid-text.
  Result<void> Update(std::string_view plaintext, std::string& text);

  // Appends the rest of the text: the waiting bytes and the tag, padded. Call once, last.
  Result<void> Finish(std::string& text);

 private:
  explicit EnvelopeSealer(CipherContext context) : context_(std::move(context)) {}

  CipherContext context_;
  std::string piece_;  // Ciphertext of the current piece, after the bytes carried over.
};

// Opens envelope text that arrives in pieces, appending plaintext as it is decrypted and holding
// back the last 16 bytes as the tag. Plaintext given out before `Finish` succeeds is NOT
// authenticated: a caller must not show or keep it until then. Move-only.
class EnvelopeOpener {
 public:
  // The key's length is checked in `Finish`, so that bad text is reported before a bad key.
  explicit EnvelopeOpener(std::string_view key);
  EnvelopeOpener(EnvelopeOpener&&) noexcept;
  EnvelopeOpener& operator=(EnvelopeOpener&&) noexcept;
  ~EnvelopeOpener();

  // Decodes and decrypts the next piece of text (carriage returns and line feeds are skipped).
  // Fails with kInvalidInput as soon as the text cannot be padded base64url.
  Result<void> Update(std::string_view text, std::string& plaintext);

  // Ends the text and checks the tag. Fails as `Decrypt` does: kInvalidInput for text cut inside a
  // group, kCrypto for a bad key length, "ciphertext too short" and failed authentication.
  Result<void> Finish(std::string& plaintext);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Returns the key that `key_text` stands for when it can open a drop: padded base64url (line
// breaks skipped) of 16, 24 or 32 bytes, the lengths AES takes. Fails with kInvalidInput
// otherwise, so that a mistyped key is caught before anything is fetched.
Result<std::string> DecodeUsableKeyText(std::string_view key_text);

// Returns the key text of `key`: its padded base64url form (44 characters for a drop key).
std::string EncodeKeyText(std::string_view key);

// Returns the bytes of a key text; carriage returns and line feeds are skipped. The length of the
// result is not checked here: `Decrypt` rejects keys of the wrong length. Fails with kInvalidInput
// when the text is not padded base64url.
Result<std::string> DecodeKeyText(std::string_view key_text);

}  // namespace glimra::crypto
