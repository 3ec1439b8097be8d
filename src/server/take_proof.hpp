#pragma once

// What a take or a delete shows the store to prove its right to an item, read from the values of
// its token headers.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::server {

// The proof of a request that carries no key token: the SHA-256 digest of the token in `token`
// (the value of the token header), empty when the request has none, and one that matches no
// verifier when the value is no token.
std::string TakeProof(std::optional<std::string_view> token);

// The proof of a take or a delete from the values of its token header and its key-token header.
// Without a key token, TakeProof(`token`). With one, the first 16 bytes of the SHA-256 digest of
// the key token followed by the first 16 bytes of that of the token: an item that asks for both
// is stored with the same 32 bytes made of the right pair, so a right key token with a wrong token
// matches the first half of its verifier only. Fails with kInvalidInput, and the text of the 400
// reply, when the key token is not padded base64url of 32 bytes, or when the token beside it is
// missing or not in that form either; with kInternal when no digest can be computed.
Result<std::string> ReadTakeProof(std::optional<std::string_view> token,
                                  std::optional<std::string_view> key_token);

}  // namespace glimra::server
