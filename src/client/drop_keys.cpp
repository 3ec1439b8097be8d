/*
 * Turns key text and an optional passphrase into the secrets of one drop, and those into the
 * headers that prove possession of them. Unlock must succeed before ProofHeaders is called, since
 * the headers are derived from the fields it fills. Every path that discards a held secret through
 * assignment or destruction wipes it first. The last function reads the wait out of a rate-limited
 * reply.
 */
#include "client/drop_keys.hpp"

#include <utility>

#include "common/drop_protocol.hpp"
#include "crypto/base64.hpp"
#include "crypto/passphrase.hpp"
#include "crypto/random.hpp"
#include "crypto/take_token.hpp"

namespace glimra::client {

namespace {

// The header `name` carrying the take token of `secret`.
Result<std::string> tokenHeader(std::string_view name, std::string_view secret) {
  Result<std::string> token = crypto::DeriveTakeToken(secret);
  if (!token.ok()) return token.error();
  std::string header(name);
  header.append(": ").append(crypto::EncodeBase64(token.value(), crypto::Base64Alphabet::kUrlSafe));
  return header;
}

}  // namespace

// Leaves `other` with empty strings, so its NeedsPassphrase() turns false and the secrets have one
// owner.
DropKeys::DropKeys(DropKeys&& other) noexcept
    : key_(std::exchange(other.key_, {})),
      passphrase_key_(std::exchange(other.passphrase_key_, {})) {}

DropKeys& DropKeys::operator=(DropKeys&& other) noexcept {
  // Without this test, a self-move would wipe the very keys it is meant to keep.
  if (this != &other) {
    crypto::Wipe(key_);
    crypto::Wipe(passphrase_key_);
    key_ = std::exchange(other.key_, {});
    passphrase_key_ = std::exchange(other.passphrase_key_, {});
  }
  return *this;
}

DropKeys::~DropKeys() {
  crypto::Wipe(key_);
  crypto::Wipe(passphrase_key_);
}

Outcome DropKeys::Unlock(std::string_view key_text, std::string_view passphrase, DropKeys& keys) {
  Result<crypto::DropKey> decoded = crypto::DecodeDropKeyText(key_text);
  if (!decoded.ok()) return Failure{.Kind = FailureKind::kKeyInvalid};
  // Clears what an earlier call left; a stale passphrase key would make a plain key look like a
  // passphrase one.
  keys = DropKeys();
  keys.key_ = std::move(decoded.value().Key);
  if (!decoded.value().NeedsPassphrase) return {};
  if (passphrase.empty()) return Failure{.Kind = FailureKind::kPassphraseNeeded};
  if (!crypto::IsUsablePassphrase(passphrase)) {
    return Failure{.Kind = FailureKind::kPassphraseUnusable};
  }
  Result<std::string> derived = crypto::DerivePassphraseKey(keys.key_, passphrase);
  if (!derived.ok()) {
    return Failure{.Kind = FailureKind::kTokenNotDerived, .Cause = derived.error().Message};
  }
  // Set only once derivation succeeds. Until then NeedsPassphrase() is false even for a "pass."
  // key, so `keys` is of use only when Unlock returns no failure.
  keys.passphrase_key_ = std::move(derived).value();
  return {};
}

Result<std::vector<std::string>> DropKeys::ProofHeaders() const {
  std::vector<std::string> headers;
  Result<std::string> token = tokenHeader(kTokenHeader, SealingKey());
  if (!token.ok()) return token.error();
  headers.push_back(std::move(token).value());
  // A passphrase drop sends two tokens, the first from the derived key and this one from the drop
  // key.
  if (NeedsPassphrase()) {
    Result<std::string> key_token = tokenHeader(kKeyTokenHeader, key_);
    if (!key_token.ok()) return key_token.error();
    headers.push_back(std::move(key_token).value());
  }
  return headers;
}

Failure TooManyGuesses(std::optional<std::string_view> retry_after) {
  Failure failure{.Kind = FailureKind::kTooManyGuesses};
  if (!retry_after) return failure;
  std::string_view seconds = *retry_after;
  while (!seconds.empty() && (seconds.front() == ' ' || seconds.front() == '\t')) {
    seconds.remove_prefix(1);
  }
  while (!seconds.empty() && (seconds.back() == ' ' || seconds.back() == '\t')) {
    seconds.remove_suffix(1);
  }
  // A date, or a number too long to be meant, says nothing useful.
  if (seconds.empty() || seconds.size() > 9 ||
      seconds.find_first_not_of("0123456789") != std::string_view::npos) {
    return failure;
  }
  while (seconds.size() > 1 && seconds.front() == '0') seconds.remove_prefix(1);
  // " 0120 " yields "120" and "000" yields "0". The nine-character limit applies before zeros are
  // stripped, so "0000000120" leaves the cause empty.
  failure.Cause = std::string(seconds);
  return failure;
}

}  // namespace glimra::client
