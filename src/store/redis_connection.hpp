#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/redis_store.hpp"

// hiredis's reply, known whole only to the sources that read it.
struct redisReply;

namespace glimra::store {

// What one store shares with its connections.
struct RedisStore::Shared {
  RedisStore::Options Options;
  std::string Shown;              // The URL without password, for the log.
  std::uint64_t Serial;           // Tells the stores of one process apart within a loop.
  // The loops' connections, and how many of them are down. Redis counts as available again
  // only when the last one is back, since a request may land on any loop.
  std::atomic<int> Connections{0};
  std::atomic<int> ConnectionsDown{0};
};

// What a command gives: a reply that lives only as long as the handler runs, or the reason
// there is none (the connection failed, or Redis answered with an error).
using ReplyHandler = std::function<void(Result<const redisReply*>)>;

// One connection to Redis, driven by one event loop and used only from its thread. Made again
// with a growing pause between attempts when it fails; each loss and each return is said once in
// the log for all the loops of a store.
class RedisConnection {
 public:
  RedisConnection() = default;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;
  virtual ~RedisConnection() = default;

  virtual const RedisStore::Options& Settings() const = 0;

  // Sends a command; `handler` runs exactly once: later, from the loop, with the reply, or at once
  // with an error when the connection is down. A command that went out and got no reply, whether
  // it timed out or the connection was lost, may still have been run by Redis; when that matters
  // to the caller, `unanswered` names the command and what follows from its having run, and the
  // error then says so.
  struct Unanswered {
    std::string_view Operation;    // e.g. "take"
    std::string_view Consequence;  // e.g. "the item may be gone"
  };
  void Command(std::initializer_list<std::string_view> arguments, ReplyHandler handler,
               Unanswered unanswered = {}) {
    Send({arguments.begin(), arguments.size()}, std::move(handler), unanswered);
  }
  // Command, sent where `key` lives: for a command that names no key of its own, such as WAIT,
  // which must reach the node of the writes it waits for. Sent from the handler of a reply to a
  // command of the key's slot, it goes to the node that gave that reply, even when a redirection
  // took the command there.
  void CommandFor(std::string_view key, std::initializer_list<std::string_view> arguments,
                  ReplyHandler handler) {
    SendFor(key, {arguments.begin(), arguments.size()}, std::move(handler));
  }
  // The same with the arguments in a span; one server holds every key.
  virtual void SendFor(std::string_view key, std::span<const std::string_view> arguments,
                       ReplyHandler handler) {
    (void)key;
    Send(arguments, std::move(handler), {});
  }

  // Command, with the arguments in a span; they need to live only until Send returns.
  virtual void Send(std::span<const std::string_view> arguments, ReplyHandler handler,
                    Unanswered unanswered) = 0;

  // Whether the connection is down now: lost or not yet made, and not answered a PING since.
  virtual bool Down() const = 0;
  // Whether no command is awaiting its reply.
  virtual bool Idle() const = 0;

  // Ends the connection for good, without running the handlers of what is in flight.
  virtual void ShutDown() = 0;
};

// A connection, driven by `loop`, to the node `address` of the Cluster of `shared`, signed in as
// its URL says and made again as a connection of a single server is; the messages and the log
// name the node by its address.
std::unique_ptr<RedisConnection> ConnectToNode(boost::asio::io_context& loop,
                                               std::shared_ptr<RedisStore::Shared> shared,
                                               const RedisAddress& address);

// Makes `loop` the event loop of the calling thread.
void AttachLoopHere(boost::asio::io_context& loop);

// The connection of the calling thread's loop to the Redis of `shared`, made on first use and
// living as long as the loop; null when the thread has no loop attached.
RedisConnection* ConnectionHere(const std::shared_ptr<RedisStore::Shared>& shared);

}  // namespace glimra::store
