#include "server/take_proof.hpp"

#include "common/drop_protocol.hpp"
#include "crypto/take_token.hpp"

namespace glimra::server {
namespace {

// The bytes of each token's digest that go into a proof made of two.
constexpr std::size_t kHalf = 16;

// The bytes of a token header's value `text`, or nothing when there is no value or it is not
// padded base64url of 32 bytes.
std::optional<std::string> decodedToken(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  Result<std::string> bytes = crypto::DecodeTokenText(*text);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

std::string TakeProof(std::optional<std::string_view> token) {
  if (!token) return {};
  Result<std::string> bytes = crypto::DecodeTokenText(*token);
  if (!bytes.ok()) return "not a token";
  Result<std::string> digest = crypto::Sha256(bytes.value());
  // A digest that cannot be computed proves nothing either.
  return digest.ok() ? std::move(digest).value() : std::string("not a token");
}

Result<std::string> ReadTakeProof(std::optional<std::string_view> token,
                                  std::optional<std::string_view> key_token) {
  if (!key_token) return TakeProof(token);
  std::optional<std::string> key = decodedToken(key_token);
  if (!key) {
    return Error::InvalidInput(std::string(kKeyTokenHeader) +
                               " must be 44 characters of padded base64url");
  }
  std::optional<std::string> second = decodedToken(token);
  if (!second) {
    std::string message(kTokenHeader);
    message.append(" must be 44 characters of padded base64url beside ").append(kKeyTokenHeader);
    return Error::InvalidInput(std::move(message));
  }
  Result<std::string> key_digest = crypto::Sha256(*key);
  if (!key_digest.ok()) return key_digest.error();
  Result<std::string> second_digest = crypto::Sha256(*second);
  if (!second_digest.ok()) return second_digest.error();
  std::string proof;
  proof.reserve(2 * kHalf);
  proof.append(key_digest.value(), 0, kHalf).append(second_digest.value(), 0, kHalf);
  return proof;
}

}  // namespace glimra::server
