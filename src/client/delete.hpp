#pragma once

#include <string>

#include "common/result.hpp"

namespace glimra::client {

// Withdraws the drop `id` from the daemon at `server_url` for its sender, proving with the take
// token of `key_text` that the request comes from the key's holder; nothing is fetched. Prints
// what became of it to standard output. Fails, with the message still to be printed to standard
// output before the process exits with status 1, when the key text is no key (before anything is
// sent), when no reply comes, and for every reply but 204: 404 (no such drop: taken, expired or
// never sent), 403 (the key does not match, or the drop was sent without a verifier, by an older
// client), 405 (a daemon that cannot delete), 5xx (the daemon failed; the drop may still be there).
Result<void> Delete(const std::string& server_url, const std::string& id,
                    const std::string& key_text);

}  // namespace glimra::client
