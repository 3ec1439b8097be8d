#pragma once

#include <string_view>

namespace glimra::store {

// The scripts of the Redis store, each run with EVAL; what each takes in KEYS and ARGV and what it
// gives is said where they are written.

// Moves an upload under its id together with its verifier, with one moment of expiry for both.
std::string_view CommitScript();
// Takes an item when the token proves the right to it: whole when small, else its first piece.
std::string_view TakeScript();
// Deletes an item and its verifier for its sender.
std::string_view DeleteScript();

}  // namespace glimra::store
