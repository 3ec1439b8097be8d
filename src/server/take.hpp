#pragma once

// A take, which hands an item out once and sends it, and a delete, by which its sender withdraws
// it.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "server/connection.hpp"
#include "server/outcome.hpp"
#include "store/store.hpp"

namespace glimra::server {

class GuessThrottle;

// What a take or a delete presents: the item's id (in item-id form) and the values of its token
// header and key-token header, if it has them.
struct TakeClaim {
  std::string_view Id;
  std::optional<std::string_view> Token;
  std::optional<std::string_view> KeyToken;
};

// Before the store plays any part, a claim that carries a key token is answered 429 while
// `guesses` holds the item locked (counted as Metrics::Take::kLocked); then one whose token
// headers cannot be read (see ReadTakeProof) is answered 400 (counted as a malformed request).
// After the store, for a claim with a key token: a success makes `guesses` forget the item, and a
// miss whose key token matched (kForbiddenHalfMatch) counts there, logging the lock it brings. A
// claim without a key token never consults `guesses`.

// Takes item `claim.Id` with the proof of `claim` and sends it as a 200 reply of HTTP `version`: a
// small one read into the reply, a large one by sendfile(2) from the store's descriptor, or piece
// by piece when the store has none; `keep_alive` is what its head says. When the item went out,
// even cut short, the outcome is Replied, and KeepOpen when the whole reply went out and
// `keep_alive` holds. Otherwise (nothing taken, or the item could not be read before anything
// was sent) its Reply is the failure the router words.
boost::asio::awaitable<Outcome> handleTake(Connection& connection, store::Store& store,
                                           GuessThrottle& guesses, const TakeClaim& claim,
                                           unsigned version, bool keep_alive);

// Deletes item `claim.Id` for its sender, who shows the proof of `claim`: the outcome's Reply is
// 204, or the failure the router words.
boost::asio::awaitable<Outcome> handleDelete(store::Store& store, GuessThrottle& guesses,
                                             const TakeClaim& claim);

}  // namespace glimra::server
