// The Redis backend. hiredis's asynchronous context is driven from the daemon's Asio event loops:
// its socket is watched through a descriptor of the loop, and its replies arrive on that loop.
#include "store/redis_store.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "common/drop_facts.hpp"
#include "common/log.hpp"
#include "store/item_id.hpp"

namespace glimra::store {

namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

// An item up to this size comes back whole in the reply to the take and leaves no private key;
// a larger one comes in pieces of this size. It matches the piece in which the server sends, so
// a take holds at most one piece in memory either way.
constexpr std::int64_t kPieceSize = glimra::kPieceSize;
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{5000};

// Whether `proof` is `verifier`, in a time that depends on the verifier's length only, never on
// where they first differ: every byte of the verifier is looked at. Texts of different lengths
// are unequal. Put ahead of the scripts that compare a take's or a delete's token.
constexpr std::string_view kMatchesFunction = R"(
local function matches(verifier, proof)
  local difference = 0
  if #proof ~= #verifier then difference = 1 end
  for i = 1, #verifier do
    difference = bit.bor(difference, bit.bxor(string.byte(verifier, i), string.byte(proof, i) or 0))
  end
  return difference == 0
end)";

// Moves an upload under its id together with its verifier, unless the id is taken or the
// upload's key no longer holds every byte appended to it (it expired, was evicted or deleted, or
// Redis restarted without its data, and a later APPEND began it afresh). An upload of no bytes
// that never made its key becomes an empty item. The item and its verifier key get the same
// moment of expiry, read once from Redis's clock, so that neither outlives the other by even a
// millisecond: the retention from now, or the sender's expiry when that is sooner (a moment
// already past removes both at once). TIME ahead of writes needs Redis 5 or later, which
// replicates a script by its effects.
// KEYS: the upload's key, the item's key, the item's verifier key. ARGV: the retention in
// milliseconds, the sender's expiry in milliseconds since the Unix epoch or "" for none, the
// number of bytes appended, the verifier or "" for none. Gives 1; 0 when the id is taken; -1 when
// the upload's key has another length.
constexpr std::string_view kCommitScript = R"(
local appended = tonumber(ARGV[3])
if appended == 0 and redis.call('EXISTS', KEYS[1]) == 0 then
  if redis.call('SETNX', KEYS[2], '') == 0 then return 0 end
else
  if redis.call('STRLEN', KEYS[1]) ~= appended then return -1 end
  if redis.call('RENAMENX', KEYS[1], KEYS[2]) == 0 then return 0 end
end
local clock = redis.call('TIME')
local at = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000) + tonumber(ARGV[1])
if ARGV[2] ~= '' then at = math.min(at, tonumber(ARGV[2])) end
at = string.format('%d', at)
if ARGV[4] == '' then
  redis.call('DEL', KEYS[3])
else
  redis.call('SET', KEYS[3], ARGV[4])
  redis.call('PEXPIREAT', KEYS[3], at)
end
redis.call('PEXPIREAT', KEYS[2], at)
return 1)";

// Takes an item, when the token proves the right to it. KEYS: the item's key, the take's private
// key, the item's verifier key. ARGV: the piece size, the expiry of the private key in
// milliseconds, the proof ("" when the taker presented no token). Gives nil when there is no
// item; -1 when the item has a verifier that the proof does not match, leaving it untouched;
// otherwise the item's size and its first piece, which is the whole item (deleted already) when
// it fits in one piece. The verifier key goes with the item.
constexpr std::string_view kTakeScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
local verifier = redis.call('GET', KEYS[3])
if verifier then
  if not matches(verifier, ARGV[3]) then return -1 end
  redis.call('DEL', KEYS[3])
end
local size = redis.call('STRLEN', KEYS[1])
local piece = tonumber(ARGV[1])
if size <= piece then
  local bytes = redis.call('GET', KEYS[1])
  redis.call('DEL', KEYS[1])
  return {size, bytes}
end
redis.call('RENAME', KEYS[1], KEYS[2])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return {size, redis.call('GETRANGE', KEYS[2], 0, piece - 1)})";

// Deletes an item for its sender. KEYS: the item's key, the item's verifier key. ARGV: the proof.
// Gives 1 when both keys were deleted; 0 when there is no item; -1 when the item has no verifier
// and -2 when the proof does not match it, leaving the item untouched either way.
constexpr std::string_view kDeleteScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local verifier = redis.call('GET', KEYS[2])
if not verifier then return -1 end
if not matches(verifier, ARGV[1]) then return -2 end
redis.call('DEL', KEYS[1], KEYS[2])
return 1)";

// The size of a verifier: a SHA-256 digest.
constexpr std::size_t kVerifierSize = 32;

// What the delete script's reply `answer` means for the item at `key`.
Result<void> deleteOutcome(const redisReply& answer, const std::string& key) {
  if (answer.type == REDIS_REPLY_INTEGER) {
    switch (answer.integer) {
      case 1:
        return {};
      case 0:
        return Error::NotFound("no item " + key);
      case -1:
        return Error::Forbidden("delete " + key + ": the item has no token to delete it with");
      case -2:
        return Error::Forbidden("delete " + key + ": the token does not match the item's");
      default:
        break;
    }
  }
  return Error::Io("Redis: an unexpected reply to a delete");
}

// A script that compares tokens, with the comparison ahead of it.
std::string withMatches(std::string_view script) {
  std::string whole(kMatchesFunction);
  whole.append(script);
  return whole;
}

// The event loop of the calling thread, set by AttachEventLoop.
thread_local asio::io_context* current_loop = nullptr;

std::string millisecondsText(std::chrono::milliseconds duration) {
  return std::to_string(std::max<std::int64_t>(duration.count(), 1));
}

}  // namespace

struct RedisStore::Shared {
  RedisStore::Options Options;
  std::string Shown;              // The URL without password, for the log.
  std::uint64_t Serial;           // Tells the stores of one process apart within a loop.
  // The loops' connections, and how many of them are down. Redis counts as available again
  // only when the last one is back, since a request may land on any loop.
  std::atomic<int> Connections{0};
  std::atomic<int> ConnectionsDown{0};
};

namespace {

// What a command gives: a reply that lives only as long as the handler runs, or the reason
// there is none (the connection failed, or Redis answered with an error).
using ReplyHandler = std::function<void(Result<const redisReply*>)>;

// One connection to Redis, driven by one event loop and used only from its thread.
class LoopConnection {
 public:
  LoopConnection(asio::io_context& loop, std::shared_ptr<RedisStore::Shared> shared)
      : shared_(std::move(shared)), socket_(loop), retry_(loop), watchdog_(loop) {
    ++shared_->Connections;
    connect();
  }
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;
  ~LoopConnection() {
    try {
      ShutDown();
    } catch (...) {
      // Nothing is left to tell; the connection's socket is closed with it anyway.
    }
    if (counted_down_) --shared_->ConnectionsDown;
    --shared_->Connections;
  }

  const RedisStore::Options& settings() const { return shared_->Options; }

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
    if (context_ == nullptr) {
      return handler(Error::Io("Redis at " + shared_->Shown + " is unavailable: " + down_reason_));
    }
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    pointers.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (std::string_view argument : arguments) {
      pointers.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    auto pending = std::make_unique<Pending>(Pending{this, std::move(handler), unanswered});
    if (::redisAsyncCommandArgv(context_, &LoopConnection::onReply, pending.get(),
                                static_cast<int>(pointers.size()), pointers.data(),
                                lengths.data()) != REDIS_OK) {
      return pending->Handler(
          Error::Io("Redis at " + shared_->Shown + " is unavailable: the connection is closing"));
    }
    (void)pending.release();  // Owned by hiredis until onReply.
    if (waiting_++ == 0) {
      last_reply_ = SteadyClock::now();
      armWatchdog();
    }
  }

  // Ends the connection for good, without running the handlers of what is in flight.
  void ShutDown() {
    shut_down_ = true;
    retry_.cancel();
    watchdog_.cancel();
    if (redisAsyncContext* context = std::exchange(context_, nullptr)) ::redisAsyncFree(context);
  }

 private:
  struct Pending {
    LoopConnection* Connection;
    ReplyHandler Handler;
    Unanswered IfUnanswered;  // Static texts, or empty.
  };

  static void onReply(redisAsyncContext* context, void* reply, void* data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    LoopConnection& self = *pending->Connection;
    --self.waiting_;
    if (self.shut_down_) return;
    const auto* answer = static_cast<const redisReply*>(reply);
    if (answer == nullptr) {
      std::string reason = context->err != 0 && context->errstr[0] != '\0'
                               ? std::string(context->errstr)
                               : self.down_reason_;
      if (reason.empty()) reason = "the connection was lost";
      std::string message = "Redis at " + self.shared_->Shown + " is unavailable: " + reason;
      if (const Unanswered& unanswered = pending->IfUnanswered; !unanswered.Operation.empty()) {
        // The command went out and its outcome is unknown: Redis may have run it all the same.
        message.append("; the ").append(unanswered.Operation);
        message.append(self.timing_out_ ? " timed out" : "'s reply was lost");
        message.append(", and Redis may still have run it: ").append(unanswered.Consequence);
      }
      return pending->Handler(Error::Io(message));
    }
    self.last_reply_ = SteadyClock::now();
    if (answer->type == REDIS_REPLY_ERROR) {
      return pending->Handler(Error::Io("Redis: " + std::string(answer->str, answer->len)));
    }
    pending->Handler(answer);
  }

  void connect() {
    const RedisUrl& url = settings().Url;
    redisAsyncContext* context = url.SocketPath.empty()
                                     ? ::redisAsyncConnect(url.Host.c_str(), url.Port)
                                     : ::redisAsyncConnectUnix(url.SocketPath.c_str());
    if (context == nullptr) return lost("out of memory");
    if (context->err != 0) {
      std::string reason = context->errstr;
      ::redisAsyncFree(context);
      return lost(reason);
    }
    context_ = context;
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = [](void* self) { static_cast<LoopConnection*>(self)->want(read_, true); };
    context->ev.delRead = [](void* self) {
      static_cast<LoopConnection*>(self)->want(read_, false);
    };
    context->ev.addWrite = [](void* self) {
      static_cast<LoopConnection*>(self)->want(write_, true);
    };
    context->ev.delWrite = [](void* self) {
      static_cast<LoopConnection*>(self)->want(write_, false);
    };
    context->ev.cleanup = [](void* self) { static_cast<LoopConnection*>(self)->release(); };
    boost::system::error_code error;
    socket_.assign(context->c.fd, error);
    if (error) {
      context_ = nullptr;
      ::redisAsyncFree(context);
      return lost("cannot watch the socket: " + error.message());
    }
    ::redisAsyncSetConnectCallback(context, &LoopConnection::onConnect);
    ::redisAsyncSetDisconnectCallback(context, &LoopConnection::onDisconnect);
    // Sent first on the new connection, ahead of anything queued after.
    if (!url.Password.empty()) {
      if (url.User.empty()) {
        Command({"AUTH", url.Password}, signInHandler());
      } else {
        Command({"AUTH", url.User, url.Password}, signInHandler());
      }
    }
    if (url.Database != 0) {
      std::string database = std::to_string(url.Database);
      Command({"SELECT", database}, signInHandler());
    }
    // Answered only once the sign-in has worked: from then on the connection counts as up.
    Command({"PING"}, [this](const Result<const redisReply*>& reply) {
      if (!reply.ok()) return;
      backoff_ = kFirstRetry;
      if (std::exchange(counted_down_, false) && --shared_->ConnectionsDown == 0) {
        LogLine("Store: Redis at " + shared_->Shown + " is available again");
      }
    });
  }

  // A failed AUTH or SELECT makes the connection useless: it is dropped and tried again later.
  ReplyHandler signInHandler() {
    return [this](const Result<const redisReply*>& reply) {
      if (!reply.ok() && context_ != nullptr) drop(reply.error().Message);
    };
  }

  static void onConnect(const redisAsyncContext* context, int status) {
    auto& self = *static_cast<LoopConnection*>(context->data);
    if (status == REDIS_OK) return;  // Up once the PING sent after the sign-in is answered.
    // hiredis frees the context after this, and the cleanup hook lets go of the socket.
    self.context_ = nullptr;
    self.lost(context->errstr);
  }

  static void onDisconnect(const redisAsyncContext* context, int status) {
    auto& self = *static_cast<LoopConnection*>(context->data);
    if (self.context_ != context) return;  // Dropped on purpose; already handled.
    self.context_ = nullptr;
    self.lost(status == REDIS_OK ? std::string("the connection was closed")
                                 : std::string(context->errstr));
  }

  // Gives up the connection now: what is in flight fails with `reason`.
  void drop(const std::string& reason) {
    down_reason_ = reason;
    redisAsyncContext* context = std::exchange(context_, nullptr);
    ::redisAsyncFree(context);
    lost(reason);
  }

  // The connection is gone or could not be made: says so once, then tries again after a pause.
  void lost(const std::string& reason) {
    down_reason_ = reason;
    if (shut_down_) return;
    if (!std::exchange(counted_down_, true) && shared_->ConnectionsDown++ == 0) {
      LogLine("Store: Redis at " + shared_->Shown + " is unavailable: " + reason);
    }
    retry_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kLastRetry);
    retry_.async_wait([this](const boost::system::error_code& error) {
      if (!error && !shut_down_ && context_ == nullptr) connect();
    });
  }

  // hiredis asks for (or no longer needs) events of one direction.
  struct Direction {
    bool Wanted = false;
    bool Armed = false;
  };
  static constexpr int read_ = 0;
  static constexpr int write_ = 1;

  void want(int direction, bool wanted) {
    directions_[direction].Wanted = wanted;
    if (wanted) arm(direction);
  }

  void arm(int direction) {
    Direction& state = directions_[direction];
    if (!state.Wanted || state.Armed || context_ == nullptr) return;
    state.Armed = true;
    auto wait = direction == read_ ? asio::posix::stream_descriptor::wait_read
                                   : asio::posix::stream_descriptor::wait_write;
    socket_.async_wait(
        wait, [this, direction, generation = generation_](const boost::system::error_code& error) {
          if (generation != generation_) return;  // Meant for a connection that is gone.
          directions_[direction].Armed = false;
          if (error || context_ == nullptr) return;
          if (direction == read_) {
            handleReadable();
          } else {
            ::redisAsyncHandleWrite(context_);
          }
          arm(direction);
        });
  }

  // hiredis reads one buffer per call; what is left in the socket is read now rather than
  // after another round through the loop.
  void handleReadable() {
    redisAsyncContext* context = context_;
    for (int round = 0; round < 64 && context_ == context; ++round) {
      ::redisAsyncHandleRead(context);
      int available = 0;
      if (context_ != context || ::ioctl(socket_.native_handle(), FIONREAD, &available) != 0 ||
          available <= 0) {
        break;
      }
    }
  }

  // The cleanup hook: hiredis is about to close the socket, which the loop must stop watching
  // without closing it a second time.
  void release() {
    ++generation_;
    directions_[read_] = {};
    directions_[write_] = {};
    if (socket_.is_open()) (void)socket_.release();
  }

  // While replies are awaited: a connection that gives none within the reply timeout is dropped.
  void armWatchdog() {
    watchdog_.expires_after(settings().ReplyTimeout);
    watchdog_.async_wait([this](const boost::system::error_code& error) {
      if (error || shut_down_ || waiting_ == 0 || context_ == nullptr) return;
      if (SteadyClock::now() - last_reply_ >= settings().ReplyTimeout) {
        // What is in flight fails within the drop, and says it timed out.
        timing_out_ = true;
        drop("no reply within " + std::to_string(settings().ReplyTimeout.count()) + " ms");
        timing_out_ = false;
        return;
      }
      armWatchdog();
    });
  }

  std::shared_ptr<RedisStore::Shared> shared_;
  redisAsyncContext* context_ = nullptr;  // Null while down.
  asio::posix::stream_descriptor socket_;
  Direction directions_[2];
  std::uint64_t generation_ = 0;  // Counts the connections, so late waits know theirs is gone.
  asio::steady_timer retry_;
  asio::steady_timer watchdog_;
  std::chrono::milliseconds backoff_ = kFirstRetry;
  std::string down_reason_ = "not connected yet";
  std::size_t waiting_ = 0;  // Commands sent and not yet answered.
  bool counted_down_ = false;  // Lost, and not yet answered a PING since.
  SteadyClock::time_point last_reply_{};
  bool shut_down_ = false;
  bool timing_out_ = false;  // Set only while the watchdog drops the connection.
};

// The connections of one event loop, one per store, living as long as the loop. Ending the
// loop ends them.
class LoopConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopConnections(asio::io_context& loop) : service(loop), loop_(loop) {
    // The loop's timer and descriptor services are made first, so that they outlive this one.
    asio::steady_timer timer(loop);
    asio::posix::stream_descriptor descriptor(loop);
  }

  LoopConnection& For(const std::shared_ptr<RedisStore::Shared>& shared) {
    std::unique_ptr<LoopConnection>& connection = connections_[shared->Serial];
    if (!connection) connection = std::make_unique<LoopConnection>(loop_, shared);
    return *connection;
  }

 private:
  void shutdown() override {
    if (current_loop == &loop_) current_loop = nullptr;
    for (auto& [serial, connection] : connections_) connection->ShutDown();
  }

  asio::io_context& loop_;
  std::map<std::uint64_t, std::unique_ptr<LoopConnection>> connections_;
};

// The connection of the calling thread's loop, or null when the thread has none.
LoopConnection* connectionHere(const std::shared_ptr<RedisStore::Shared>& shared) {
  if (current_loop == nullptr) return nullptr;
  return &asio::use_service<LoopConnections>(*current_loop).For(shared);
}

Error noLoop() { return Error::Io("no event loop is attached to this thread"); }

std::string privateKey(std::string_view item_key, std::string_view purpose) {
  std::string key(item_key);
  key.push_back(':');
  key.append(purpose);
  return key;
}

// The failure of an upload whose private key no longer holds the `expected` bytes appended.
Error lostBytes(long long expected) {
  return Error::Io("Redis: the upload's key no longer holds the " + std::to_string(expected) +
                   " bytes appended to it (it expired, was removed, or Redis lost it)");
}

// An upload in its private key, which the first piece creates.
class RedisUpload final : public Upload {
 public:
  RedisUpload(LoopConnection& connection, std::string id, std::string item_key)
      : connection_(connection),
        id_(std::move(id)),
        item_key_(std::move(item_key)),
        key_(privateKey(item_key_, "upload")) {}
  ~RedisUpload() override {
    try {
      Abandon();
    } catch (...) {
      // Out of memory for the DEL: the private key expires by itself.
    }
  }

  void Append(std::span<const char> piece, Completion<void> done) override {
    std::string_view bytes(piece.data(), piece.size());
    std::string expiry = millisecondsText(connection_.settings().PrivateExpiry);
    appended_ += static_cast<long long>(piece.size());
    if (!started_) {
      // The key is made with its expiry in one step, so it can never be left without one.
      started_ = true;
      connection_.Command({"SET", key_, bytes, "PX", expiry, "NX"},
                          [done = std::move(done)](const Result<const redisReply*>& reply) {
                            if (!reply.ok()) return done(reply.error());
                            if (reply.value()->type != REDIS_REPLY_STATUS) {
                              return done(Error::Io("Redis: the upload's key exists already"));
                            }
                            done(Result<void>());
                          });
      return;
    }
    // APPEND gives the key's new length. Should the key have gone since the last piece, APPEND
    // makes a fresh one holding only this piece, and the length tells: the upload then fails
    // rather than let the rest be stored as the whole item.
    auto failure = std::make_shared<std::optional<Error>>();
    connection_.Command({"APPEND", key_, bytes}, [failure, expected = appended_](
                                                     const Result<const redisReply*>& reply) {
      if (!reply.ok()) {
        *failure = reply.error();
      } else if (reply.value()->type != REDIS_REPLY_INTEGER || reply.value()->integer != expected) {
        *failure = lostBytes(expected);
      }
    });
    connection_.Command({"PEXPIRE", key_, expiry}, [this, failure, done = std::move(done)](
                                                       const Result<const redisReply*>& reply) {
      if (*failure) {
        Abandon();
        return done(**failure);
      }
      if (!reply.ok()) return done(reply.error());
      done(Result<void>());
    });
  }

  void Commit(const ItemTerms& terms, Completion<std::string> done) override {
    if (!terms.Verifier.empty() && terms.Verifier.size() != kVerifierSize) {
      Abandon();
      std::string message("a verifier must be ");
      message.append(std::to_string(kVerifierSize)).append(" bytes long, not ");
      message.append(std::to_string(terms.Verifier.size()));
      return done(Error::InvalidInput(std::move(message)));
    }
    std::string retention = millisecondsText(connection_.settings().Retention);
    std::string expires;
    if (terms.Expires) {
      // A moment before the epoch is as past as the epoch itself.
      expires = std::to_string(std::max<std::int64_t>(
          std::chrono::floor<std::chrono::milliseconds>(terms.Expires->time_since_epoch()).count(),
          1));
    }
    auto finish = [this, done = std::move(done)](const Result<const redisReply*>& reply) {
      if (!reply.ok()) {
        Abandon();
        return done(reply.error());
      }
      const redisReply& answer = *reply.value();
      if (answer.type == REDIS_REPLY_INTEGER && answer.integer == -1) {
        Abandon();
        return done(lostBytes(appended_));
      }
      if (answer.type != REDIS_REPLY_INTEGER || answer.integer != 1) {
        Abandon();
        return done(Error::Io("Redis: an item with the id " + id_ + " exists already"));
      }
      committed_ = true;
      done(id_);
    };
    std::string length = std::to_string(appended_);
    connection_.Command(
        {"EVAL", kCommitScript, "3", key_, item_key_, privateKey(item_key_, "verifier"), retention,
         expires, length, terms.Verifier},
        std::move(finish));
  }

  void Abandon() override {
    if (!started_ || committed_) return;
    committed_ = true;  // Nothing more to remove.
    connection_.Command({"DEL", key_}, [](const Result<const redisReply*>&) {});
  }

 private:
  LoopConnection& connection_;
  std::string id_;
  std::string item_key_;
  std::string key_;
  bool started_ = false;    // The private key has been written to.
  bool committed_ = false;  // Under its id, or abandoned.
  long long appended_ = 0;  // Bytes handed to Append so far.
};

// A taken item: its first piece in memory and, when it is larger, the rest in a private key.
class RedisItem final : public TakenItem {
 public:
  RedisItem(LoopConnection& connection, std::string key, std::int64_t size, std::string first)
      : connection_(connection), key_(std::move(key)), size_(size), first_(std::move(first)) {}
  ~RedisItem() override {
    if (static_cast<std::int64_t>(first_.size()) >= size_) return;
    try {
      connection_.Command({"DEL", key_}, [](const Result<const redisReply*>&) {});
    } catch (...) {
      // Out of memory for the DEL: the private key expires by itself.
    }
  }

  std::int64_t Size() const override { return size_; }
  int Descriptor() const override { return -1; }

  void Read(std::span<char> buffer, Completion<std::size_t> done) override {
    if (offset_ < static_cast<std::int64_t>(first_.size())) {
      std::size_t count =
          std::min(buffer.size(), first_.size() - static_cast<std::size_t>(offset_));
      std::memcpy(buffer.data(), first_.data() + offset_, count);
      offset_ += static_cast<std::int64_t>(count);
      return done(count);
    }
    if (offset_ >= size_ || buffer.empty()) return done(std::size_t{0});
    std::int64_t last = std::min(size_, offset_ + static_cast<std::int64_t>(buffer.size())) - 1;
    std::string from = std::to_string(offset_);
    std::string to = std::to_string(last);
    connection_.Command({"PEXPIRE", key_, millisecondsText(connection_.settings().PrivateExpiry)},
                        [](const Result<const redisReply*>&) {});
    connection_.Command({"GETRANGE", key_, from, to}, [this, buffer, done = std::move(done)](
                                                          const Result<const redisReply*>& reply) {
      if (!reply.ok()) return done(reply.error());
      const redisReply& bytes = *reply.value();
      if (bytes.type != REDIS_REPLY_STRING || bytes.len == 0) {
        return done(Error::Io("Redis: the taken item " + key_ + " is gone"));
      }
      std::size_t count = std::min(buffer.size(), bytes.len);
      std::memcpy(buffer.data(), bytes.str, count);
      offset_ += static_cast<std::int64_t>(count);
      done(count);
    });
  }

 private:
  LoopConnection& connection_;
  std::string key_;
  std::int64_t size_;
  std::string first_;
  std::int64_t offset_ = 0;
};

}  // namespace

RedisStore::RedisStore(Options options) : shared_(std::make_shared<Shared>()) {
  static std::atomic<std::uint64_t> serials{0};
  shared_->Shown = ShownUrl(options.Url);
  shared_->Options = std::move(options);
  shared_->Serial = ++serials;
}

RedisStore::~RedisStore() = default;

std::string RedisStore::ItemKey(std::string_view id) const {
  std::string key = shared_->Options.Prefix;
  key.push_back('{');
  key.append(id);
  key.push_back('}');
  return key;
}

void RedisStore::AttachEventLoop(boost::asio::io_context& loop) {
  current_loop = &loop;
  (void)connectionHere(shared_);
}

void RedisStore::BeginUpload(Completion<std::unique_ptr<Upload>> done) {
  LoopConnection* connection = connectionHere(shared_);
  if (connection == nullptr) return done(noLoop());
  // The id is drawn now, so that the private key shares the item's hash tag.
  Result<std::string> id = NewItemId();
  if (!id.ok()) return done(id.error());
  std::string key = ItemKey(id.value());
  done(std::unique_ptr<Upload>(
      std::make_unique<RedisUpload>(*connection, std::move(id).value(), std::move(key))));
}

void RedisStore::Take(std::string_view id, std::string_view proof,
                      Completion<std::unique_ptr<TakenItem>> done) {
  LoopConnection* connection = connectionHere(shared_);
  if (connection == nullptr) return done(noLoop());
  static const std::string script = withMatches(kTakeScript);
  std::string key = ItemKey(id);
  std::string taken = privateKey(key, "take");
  std::string verifier = privateKey(key, "verifier");
  std::string piece = std::to_string(kPieceSize);
  std::string expiry = millisecondsText(shared_->Options.PrivateExpiry);
  connection->Command(
      {"EVAL", script, "3", key, taken, verifier, piece, expiry, proof},
      [connection, taken, done = std::move(done)](const Result<const redisReply*>& reply) {
        if (!reply.ok()) return done(reply.error());
        const redisReply& answer = *reply.value();
        if (answer.type == REDIS_REPLY_NIL) return done(Error::NotFound("no item " + taken));
        if (answer.type == REDIS_REPLY_INTEGER && answer.integer == -1) {
          return done(Error::Forbidden("take " + taken + ": the token does not match the item's"));
        }
        if (answer.type != REDIS_REPLY_ARRAY || answer.elements != 2 ||
            answer.element[0]->type != REDIS_REPLY_INTEGER ||
            answer.element[1]->type != REDIS_REPLY_STRING) {
          return done(Error::Io("Redis: an unexpected reply to a take"));
        }
        done(std::unique_ptr<TakenItem>(std::make_unique<RedisItem>(
            *connection, taken, answer.element[0]->integer,
            std::string(answer.element[1]->str, answer.element[1]->len))));
      },
      {.Operation = "take", .Consequence = "the item may be gone"});
}

void RedisStore::Delete(std::string_view id, std::string_view proof, Completion<void> done) {
  LoopConnection* connection = connectionHere(shared_);
  if (connection == nullptr) return done(noLoop());
  static const std::string script = withMatches(kDeleteScript);
  std::string key = ItemKey(id);
  std::string verifier = privateKey(key, "verifier");
  connection->Command({"EVAL", script, "2", key, verifier, proof},
                      [key, done = std::move(done)](const Result<const redisReply*>& reply) {
                        if (!reply.ok()) return done(reply.error());
                        done(deleteOutcome(*reply.value(), key));
                      },
                      {.Operation = "delete", .Consequence = "the item may be gone"});
}

void RedisStore::Sweep(std::chrono::nanoseconds, std::chrono::system_clock::time_point) {}

void RedisStore::Check(Completion<void> done) {
  LoopConnection* connection = connectionHere(shared_);
  if (connection == nullptr) return done(Error::Unavailable(noLoop().Message));
  // Every loop's connection must be up: a request may land on any of them.
  if (int down = shared_->ConnectionsDown.load(); down > 0) {
    return done(Error::Unavailable("Redis at " + shared_->Shown + " is unavailable to " +
                                   std::to_string(down) + " of " +
                                   std::to_string(shared_->Connections.load()) +
                                   " event loops"));
  }
  connection->Command({"PING"}, [done = std::move(done)](const Result<const redisReply*>& reply) {
    if (!reply.ok()) return done(Error::Unavailable(reply.error().Message));
    done(Result<void>());
  });
}

}  // namespace glimra::store
