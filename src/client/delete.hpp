#pragma once

#include <string>
#include <string_view>

#include "client/failure.hpp"

namespace glimra::client {

// Withdraws the drop `id` from the daemon at `server_url` for its sender, proving with the take
// token of `key_text` (and of `passphrase`, which a "pass." key needs and a plain key ignores)
// that the request comes from the key's holder; nothing is fetched. Prints what became of it to
// standard output. Returns what failed otherwise: the key text is no key (kKeyInvalid), the
// passphrase is missing or unusable (kPassphraseNeeded, kPassphraseUnusable; all before anything
// is sent), no reply came (kNoReply), or any reply but 204 (and 200) came: 404 (kNotFound: taken,
// expired or never sent), 403 (kKeyMismatchOrNoToken: the key does not match, or the drop was sent
// without a verifier, by an older client; kPassphraseOrKeyMismatch for a passphrase drop), 429
// (kTooManyGuesses), 405 (kCannotDelete), 5xx (kServerFailed: the drop may still be there), any
// other (kUnexpectedStatus).
[[nodiscard]] Outcome Delete(const std::string& server_url, const std::string& id,
                             const std::string& key_text, std::string_view passphrase = {});

}  // namespace glimra::client
