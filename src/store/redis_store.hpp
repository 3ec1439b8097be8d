#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/redis_url.hpp"
#include "store/store.hpp"

namespace glimra::store {

// The items in Redis, so that any number of daemons share them. An item is the string at
// PREFIX{ID}, with Redis's own expiry set to the retention, or to the sender's expiry when that
// is sooner; the braces make a hash tag, so that in a Cluster an item and its other keys
// PREFIX{ID}:upload, PREFIX{ID}:take and PREFIX{ID}:verifier share a slot.
//
// An item stored with a verifier has it at PREFIX{ID}:verifier, written by the script that makes
// the item and set to expire at the very same millisecond, so the two appear together and vanish
// together; an item without one has no such key. Takes and deletes compare the token's digest
// with it inside their scripts, and a take that succeeds deletes it with the item. A daemon of
// an earlier version that shares the Redis knows nothing of the verifier key: it takes such an
// item without asking for the token and leaves the key, which then expires by itself. Redis
// must not evict keys (maxmemory-policy noeviction): a verifier key evicted alone would leave
// its item to anybody who knows the id.
//
// An upload appends its pieces to its private key, which expires by itself a short while after
// the last piece, so that an upload whose daemon died vanishes; Commit renames it to the item's
// key and sets the expiry in one script, never over an existing item. A take runs one script
// that either hands back a small item whole and deletes it, or renames a larger one to its
// private key and gives its first piece; the rest is read piece by piece and the private key is
// deleted when the taken item is destroyed (or expires, should the daemon die). Either way only
// one take of an id can succeed, across every daemon on the same Redis, and a delete is a script
// too, so of a take and a delete at most one succeeds. The scripts need Redis 5 or later.
//
// Each event loop has a connection of its own, driven by the loop, so no loop ever waits on a
// round trip: operations complete later, from the loop of the thread that started them, which
// must have been attached with AttachEventLoop. A connection that fails makes the operations on
// it fail with kIo and is made again with a growing pause between attempts; while it is down,
// operations fail at once. Uploads and taken items must not outlive the loop they were started on.
//
// With a Cluster's URL (redis+cluster://) each loop instead has a connection to each node it
// needs, and sends each command, scripts included, to the node that owns the slot of the item's
// hash tag (see redis_cluster.hpp); since every key of an item shares that tag, each script runs
// whole on one node, as on a single server.
class RedisStore final : public Store {
 public:
  struct Options {
    RedisUrl Url;
    std::string Prefix = "glimra:";
    // How long an item stays when nobody takes it; at least one millisecond.
    std::chrono::milliseconds Retention = std::chrono::hours(24);
    // How long the private key of an upload or a take outlives its last piece.
    std::chrono::milliseconds PrivateExpiry = std::chrono::minutes(2);
    // A connection that gets no reply this long is given up and made again.
    std::chrono::milliseconds ReplyTimeout = std::chrono::seconds(5);
    // With a Cluster: a commit succeeds only once a replica of the item's master has it (WAIT 1),
    // within this; otherwise the item is removed and the commit fails with kIo. Zero: no wait.
    std::chrono::milliseconds ReplicaWait = std::chrono::milliseconds(0);
  };

  explicit RedisStore(Options options);
  ~RedisStore() override;

  // An upload's Commit also fails with kInvalidInput, leaving nothing, when the terms' verifier
  // is neither empty nor 32 bytes long.
  void BeginUpload(Completion<std::unique_ptr<Upload>> done) override;
  void Take(std::string_view id, std::string_view proof,
            Completion<std::unique_ptr<TakenItem>> done) override;
  void Delete(std::string_view id, std::string_view proof, Completion<void> done) override;
  // Sends PING; fails with kUnavailable when no PONG comes, or while the connection of any event
  // loop is down (a request may land on that loop), or with a Cluster any of their connections.
  void Check(Completion<void> done) override;
  // Makes `loop` the loop of the calling thread and starts connecting it to Redis.
  void AttachEventLoop(boost::asio::io_context& loop) override;

  // The key of the item `id`.
  std::string ItemKey(std::string_view id) const;

  // What one store shares with its connections; defined where they live.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace glimra::store
