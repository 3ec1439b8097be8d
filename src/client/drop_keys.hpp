#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/failure.hpp"
#include "common/result.hpp"

namespace glimra::client {

// The secrets that take, delete and open one drop, from its key text and, for a passphrase drop,
// its passphrase. Wipes them when it goes. Movable, not copyable.
class DropKeys {
 public:
  DropKeys() = default;
  DropKeys(const DropKeys&) = delete;
  DropKeys& operator=(const DropKeys&) = delete;
  DropKeys(DropKeys&& other) noexcept;
  DropKeys& operator=(DropKeys&& other) noexcept;
  ~DropKeys();

  // Reads `key_text` into `keys`: a plain key, or a "pass." key together with `passphrase`, which
  // is stretched now (a fraction of a second and 64 MiB of memory). A plain key ignores the
  // passphrase. Returns the failure otherwise: the key text is no key (kKeyInvalid), a "pass." key
  // came without a passphrase (kPassphraseNeeded), the passphrase is empty or too long
  // (kPassphraseUnusable), or a derivation failed (kTokenNotDerived).
  [[nodiscard]] static Outcome Unlock(std::string_view key_text, std::string_view passphrase,
                                      DropKeys& keys);

  // Whether the drop needs a passphrase as well as its key.
  bool NeedsPassphrase() const { return !passphrase_key_.empty(); }

  // The key that seals and opens the envelope: the one derived from the passphrase for a
  // passphrase drop, the drop key otherwise.
  std::string_view SealingKey() const {
    return NeedsPassphrase() ? std::string_view(passphrase_key_) : std::string_view(key_);
  }

  // Returns the header fields that prove a take or a delete comes from whoever holds these
  // secrets: the take token of the sealing key, and for a passphrase drop also the take token of
  // the drop key (kKeyTokenHeader). The secrets themselves never leave the client. Fails with
  // kCrypto when a derivation cannot be set up.
  Result<std::vector<std::string>> ProofHeaders() const;

 private:
  std::string key_;
  std::string passphrase_key_;
};

// The failure of a take or a delete that the daemon answered "429 Too Many Requests" after wrong
// passphrases: kTooManyGuesses, its cause the whole seconds of `retry_after` when that header holds
// a number of seconds, empty otherwise.
Failure TooManyGuesses(std::optional<std::string_view> retry_after);

}  // namespace glimra::client
