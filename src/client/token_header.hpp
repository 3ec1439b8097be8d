#pragma once

#include <string>
#include <string_view>

#include "common/drop_protocol.hpp"
#include "common/result.hpp"
#include "crypto/base64.hpp"
#include "crypto/take_token.hpp"

namespace glimra::client {

// The header field that proves a take or a delete comes from the holder of the drop key `key`:
// the take token derived from the key. The key itself never leaves the client. Fails with
// kCrypto when the derivation cannot be set up.
inline Result<std::string> TakeTokenHeader(std::string_view key) {
  Result<std::string> token = crypto::DeriveTakeToken(key);
  if (!token.ok()) return token.error();
  std::string header(kTokenHeader);
  header.append(": ").append(crypto::EncodeBase64(token.value(), crypto::Base64Alphabet::kUrlSafe));
  return header;
}

}  // namespace glimra::client
