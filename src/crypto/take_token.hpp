#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::crypto {

// A drop's take token proves to the daemon that a request comes from someone who holds the drop's
// key, without the key leaving the client: the token is derived from the key, and the daemon
// keeps only the token's SHA-256 digest (the verifier), which the sender uploads with the drop.
// Whoever knows only the id cannot take or delete the drop, and the daemon, holding only the
// verifier, cannot make a token.
//
// Derivation: HKDF-SHA256 (RFC 5869) with the drop key as input keying material, no salt, the
// info string below and 32 bytes of output. Both travel in headers as padded base64url.

// The HKDF info string of the take token; changing it changes every token.
inline constexpr std::string_view kTakeTokenInfo = "glimra take token v1";
// The length of a take token and of its verifier, in bytes.
inline constexpr std::size_t kTakeTokenSize = 32;

// Returns the take token of the drop key `key` (any length; a drop key has 32 bytes). Fails with
// kCrypto when the key derivation cannot be set up.
Result<std::string> DeriveTakeToken(std::string_view key);

// Returns the SHA-256 digest of `bytes` (32 bytes); of a take token, its verifier. Fails with
// kInternal only when OpenSSL cannot run the digest (out of memory).
Result<std::string> Sha256(std::string_view bytes);

// Returns the bytes of a token or verifier as a header carries them: padded base64url of exactly
// kTakeTokenSize bytes. Fails with kInvalidInput for anything else.
Result<std::string> DecodeTokenText(std::string_view text);

}  // namespace glimra::crypto
