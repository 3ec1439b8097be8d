#pragma once

// A take, which hands an item out once and sends it, and a delete, by which its sender withdraws
// it.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "server/connection.hpp"
#include "server/outcome.hpp"
#include "store/store.hpp"

namespace glimra::server {

// Takes item `id` with the take's `proof` and sends it as a 200 reply of HTTP `version`: a small
// one read into the reply, a large one by sendfile(2) from the store's descriptor, or piece by
// piece when the store has none; `keep_alive` is what its head says. When the item went out, even
// cut short, the outcome is Replied, and KeepOpen when the whole reply went out and `keep_alive`
// holds. Otherwise (nothing taken, or the item could not be read before anything was sent) its
// Reply is the failure the router words.
boost::asio::awaitable<Outcome> handleTake(Connection& connection, store::Store& store,
                                           std::string_view id, std::string_view proof,
                                           unsigned version, bool keep_alive);

// Deletes item `id` for its sender, who shows `proof`: the outcome's Reply is 204, or the failure
// the router words.
boost::asio::awaitable<Outcome> handleDelete(store::Store& store, std::string_view id,
                                             std::string_view proof);

}  // namespace glimra::server
