#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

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

// Returns the key text of `key`: its padded base64url form (44 characters for a drop key).
std::string EncodeKeyText(std::string_view key);

// Returns the bytes of a key text; carriage returns and line feeds are skipped. The length of the
// result is not checked here: `Decrypt` rejects keys of the wrong length. Fails with kInvalidInput
// when the text is not padded base64url.
Result<std::string> DecodeKeyText(std::string_view key_text);

}  // namespace glimra::crypto
