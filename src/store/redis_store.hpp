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
// PREFIX{ID}, with Redis's own expiry set to the retention; the braces make a hash tag, so that
// in a Cluster an item and its private keys PREFIX{ID}:upload and PREFIX{ID}:take share a slot.
//
// An upload appends its pieces to its private key, which expires by itself a short while after
// the last piece, so that an upload whose daemon died vanishes; Commit renames it to the item's
// key and sets the retention in one script, never over an existing item. A take runs one script
// that either hands back a small item whole and deletes it, or renames a larger one to its
// private key and gives its first piece; the rest is read piece by piece and the private key is
// deleted when the taken item is destroyed (or expires, should the daemon die). Either way only
// one take of an id can succeed, across every daemon on the same Redis.
//
// Each event loop has a connection of its own, driven by the loop, so no loop ever waits on a
// round trip: operations complete later, from the loop of the thread that started them, which
// must have been attached with AttachEventLoop. A connection that fails makes the operations on
// it fail with kIo and is made again with a growing pause between attempts; while it is down,
// operations fail at once. Uploads and taken items must not outlive the loop they were started on.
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
  };

  explicit RedisStore(Options options);
  ~RedisStore() override;

  void BeginUpload(Completion<std::unique_ptr<Upload>> done) override;
  void Take(std::string_view id, Completion<std::unique_ptr<TakenItem>> done) override;
  // Does nothing: Redis expires the items by itself.
  void Sweep(std::chrono::nanoseconds ttl, std::chrono::system_clock::time_point now) override;
  // Sends PING; fails with kUnavailable when no PONG comes, or while the connection of any event
  // loop is down (a request may land on that loop).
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
