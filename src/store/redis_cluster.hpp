#pragma once

#include <memory>

#include "store/redis_connection.hpp"

namespace glimra::store {

// The connection of one event loop to a Redis Cluster: a command goes to the node that owns the
// slot of its first key (see key_slot.hpp), over a connection to that node of the loop's own,
// made when first needed and made again with a growing pause when it fails. The loop learns
// which node owns which slot from CLUSTER SLOTS, asked of the nodes it knows, the URL's seeds
// first, when it starts and whenever the map proves stale: a MOVED reply (whose node then owns
// the slot at once, and the command is sent there again) or a command that finds its node down.
// An ASK reply sends the command once to the node named, after ASKING. A command without a key
// (PING) goes to any node. While a slot's node is down its commands fail at once, until a new
// map names another node, such as a replica promoted in its place.
std::unique_ptr<RedisConnection> ConnectToCluster(boost::asio::io_context& loop,
                                                  std::shared_ptr<RedisStore::Shared> shared);

}  // namespace glimra::store
