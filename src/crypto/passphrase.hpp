#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::crypto {

// A passphrase drop needs both its drop key K and a passphrase P to be taken and opened:
//   salt = HKDF-SHA256(K, no salt, kPassphraseSaltInfo, 16 bytes)
//   S    = scrypt(P, salt, N = 2^16, r = 8, p = 1, 32 bytes)          (64 MiB of memory)
//   K2   = HKDF-SHA256(K || S, no salt, kPassphraseKeyInfo, 32 bytes)
// K2 seals and opens the envelope in place of K. The daemon's verifier is split in two halves,
// the first from the take token of K (TK) and the second from the take token of K2 (TP), so that
// the daemon can tell a wrong key from a wrong passphrase without learning either.

// The HKDF info strings; changing either changes every passphrase drop.
inline constexpr std::string_view kPassphraseSaltInfo = "glimra passphrase salt v1";
inline constexpr std::string_view kPassphraseKeyInfo = "glimra passphrase key v1";
// The salt's length in bytes.
inline constexpr std::size_t kPassphraseSaltSize = 16;
// The scrypt cost: N, r and p.
inline constexpr std::uint64_t kScryptCost = std::uint64_t{1} << 16;
inline constexpr std::uint32_t kScryptBlockSize = 8;
inline constexpr std::uint32_t kScryptParallelism = 1;
// The most memory scrypt may use: above the 128 * r * N bytes (64 MiB) it needs, as OpenSSL's own
// cap (32 MiB) is too low for this cost.
inline constexpr std::uint64_t kScryptMemoryCap = std::uint64_t{72} << 20;
// The longest passphrase, in bytes.
inline constexpr std::size_t kMaxPassphraseSize = 1024;
// What the key text of a passphrase drop starts with; the padded base64url of K follows.
inline constexpr std::string_view kPassphraseKeyPrefix = "pass.";

// Returns the salt of the passphrase of the drop key `key` (kPassphraseSaltSize bytes). Fails with
// kCrypto when the derivation cannot be set up.
Result<std::string> PassphraseSalt(std::string_view key);

// Returns scrypt of `passphrase` with `salt` at the cost above (32 bytes). Fails with kCrypto when
// OpenSSL cannot run it (out of memory included).
Result<std::string> StretchPassphrase(std::string_view passphrase, std::string_view salt);

// Returns K2, the key that seals and opens the drop of key `key` and `passphrase` (32 bytes). The
// stretched passphrase is wiped before it returns. Fails with kInvalidInput for an empty passphrase
// or one longer than kMaxPassphraseSize bytes, kCrypto when a derivation fails.
Result<std::string> DerivePassphraseKey(std::string_view key, std::string_view passphrase);

// Returns the verifier a passphrase drop is uploaded with: the first 16 bytes of SHA-256 of the
// take token of `key`, then the first 16 of SHA-256 of the take token of `passphrase_key` (K2).
// Fails with kCrypto or kInternal as DeriveTakeToken and Sha256 do.
Result<std::string> PassphraseVerifier(std::string_view key, std::string_view passphrase_key);

// Whether a passphrase is within bounds: not empty, at most kMaxPassphraseSize bytes.
bool IsUsablePassphrase(std::string_view passphrase);

// A key text taken apart: the drop key, and whether the drop also needs a passphrase.
struct DropKey {
  std::string Key;
  bool NeedsPassphrase = false;
};

// Returns the key that `key_text` stands for: a plain key text as DecodeUsableKeyText reads it,
// or kPassphraseKeyPrefix followed by the padded base64url of a 32-byte key. Fails with
// kInvalidInput otherwise.
Result<DropKey> DecodeDropKeyText(std::string_view key_text);

// Returns the key text of the passphrase drop of `key`: kPassphraseKeyPrefix and its padded
// base64url (49 characters for a drop key).
std::string EncodePassphraseKeyText(std::string_view key);

}  // namespace glimra::crypto
