// The Redis backend: the scripts that keep an item, take it and delete it, run over the
// connection of the calling thread's event loop (see redis_connection.hpp).
#include "store/redis_store.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "common/drop_facts.hpp"
#include "store/item_id.hpp"
#include "store/redis_connection.hpp"
#include "store/redis_scripts.hpp"

namespace glimra::store {

namespace {

// An item up to this size comes back whole in the reply to the take and leaves no private key;
// a larger one comes in pieces of this size. It matches the piece in which the server sends, so
// a take holds at most one piece in memory either way.
constexpr std::int64_t kPieceSize = glimra::kPieceSize;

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

std::string millisecondsText(std::chrono::milliseconds duration) {
  return std::to_string(std::max<std::int64_t>(duration.count(), 1));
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

// When a private key's expiry is set again: at most once in a quarter of its span, so that a
// transfer of many pieces renews it now and then rather than with every piece.
class ExpiryRenewal {
 public:
  void Renewed() { last_ = std::chrono::steady_clock::now(); }
  // Whether to renew now, for an expiry of `span`; if so, counts it as renewed.
  bool Due(std::chrono::milliseconds span) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < span / 4) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

// An upload in its private key, which the first piece creates.
class RedisUpload final : public Upload {
 public:
  RedisUpload(RedisConnection& connection, std::string id, std::string item_key)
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
    appended_ += static_cast<long long>(piece.size());
    if (!started_) {
      // The key is made with its expiry in one step, so it can never be left without one.
      started_ = true;
      std::string expiry = millisecondsText(connection_.Settings().PrivateExpiry);
      expiry_.Renewed();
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
    // rather than let the rest be stored as the whole item, and the fresh key is removed.
    connection_.Command({"APPEND", key_, bytes}, [this, expected = appended_,
                                                  done = std::move(done)](
                                                     const Result<const redisReply*>& reply) {
      if (!reply.ok()) {
        Abandon();
        return done(reply.error());
      }
      if (reply.value()->type != REDIS_REPLY_INTEGER || reply.value()->integer != expected) {
        Abandon();
        return done(lostBytes(expected));
      }
      done(Result<void>());
    });
    // Sent behind the APPEND in the same write, and only now and then: its reply is not awaited.
    if (expiry_.Due(connection_.Settings().PrivateExpiry)) {
      connection_.Command({"PEXPIRE", key_, millisecondsText(connection_.Settings().PrivateExpiry)},
                          [](const Result<const redisReply*>&) {});
    }
  }

  void Commit(const ItemTerms& terms, Completion<std::string> done) override {
    if (!terms.Verifier.empty() && terms.Verifier.size() != kVerifierSize) {
      Abandon();
      std::string message("a verifier must be ");
      message.append(std::to_string(kVerifierSize)).append(" bytes long, not ");
      message.append(std::to_string(terms.Verifier.size()));
      return done(Error::InvalidInput(std::move(message)));
    }
    std::string retention = millisecondsText(connection_.Settings().Retention);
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
      if (connection_.Settings().ReplicaWait.count() > 0) return awaitReplica(done);
      done(id_);
    };
    std::string length = std::to_string(appended_);
    connection_.Command(
        {"EVAL", CommitScript(), "3", key_, item_key_, privateKey(item_key_, "verifier"), retention,
         expires, length, terms.Verifier},
        std::move(finish));
  }

  void Abandon() override {
    if (!started_ || committed_) return;
    committed_ = true;  // Nothing more to remove.
    connection_.Command({"DEL", key_}, [](const Result<const redisReply*>&) {});
  }

 private:
  // Hands out the id once a replica has the item; otherwise removes the item and fails.
  void awaitReplica(Completion<std::string> done) {
    std::chrono::milliseconds wait = connection_.Settings().ReplicaWait;
    connection_.CommandFor(
        item_key_, {"WAIT", "1", std::to_string(wait.count())},
        [this, wait, done = std::move(done)](const Result<const redisReply*>& reply) {
          if (reply.ok() && reply.value()->type == REDIS_REPLY_INTEGER &&
              reply.value()->integer >= 1) {
            return done(id_);
          }
          connection_.Command({"DEL", item_key_, privateKey(item_key_, "verifier")},
                              [](const Result<const redisReply*>&) {});
          std::string why = reply.ok() ? "no replica acknowledged the item within " +
                                             std::to_string(wait.count()) + " ms"
                                       : reply.error().Message;
          done(Error::Io("Redis: the item " + id_ + " was removed: " + why));
        });
  }

  RedisConnection& connection_;
  std::string id_;
  std::string item_key_;
  std::string key_;
  bool started_ = false;    // The private key has been written to.
  bool committed_ = false;  // Under its id, or abandoned.
  long long appended_ = 0;  // Bytes handed to Append so far.
  ExpiryRenewal expiry_;
};

// The bytes of a string reply, taken over from hiredis, which would free them with the reply:
// the piece is then handed on from where hiredis read it, not copied out first.
struct FreeBytes {
  void operator()(char* bytes) const {
#if HIREDIS_MAJOR >= 1
    hi_free(bytes);
#else
    // hiredis before 1.0 allocates with malloc; this is the RAII owner of that allocation.
    std::free(bytes);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
#endif
  }
};
using ReplyBytes = std::unique_ptr<char, FreeBytes>;

ReplyBytes takeBytes(const redisReply& reply) {
  // The reply is hiredis's, lent for the handler's run; its string is freed with it unless taken.
  auto& owned = const_cast<redisReply&>(reply);
  ReplyBytes bytes(owned.str);
  owned.str = nullptr;
  owned.len = 0;
  return bytes;
}

// A taken item: its first piece in memory and, when it is larger, the rest in a private key, read
// a piece at a time by GETRANGE, optionally pieces ahead of the one being sent (kPiecesAhead).
// Each piece is copied out of the buffer hiredis read it into, taken over from hiredis.
class RedisItem final : public TakenItem {
 public:
  RedisItem(RedisConnection& connection, std::string key, std::int64_t size, std::string first)
      : connection_(connection),
        key_(std::move(key)),
        size_(size),
        first_(std::move(first)),
        state_(std::make_shared<State>()) {
    requested_ = static_cast<std::int64_t>(first_.size());
    expiry_.Renewed();
  }
  ~RedisItem() override {
    // What is still on its way finds the item gone and is dropped.
    state_->Gone = true;
    if (static_cast<std::int64_t>(first_.size()) >= size_) return;
    try {
      connection_.Command({"DEL", key_}, [](const Result<const redisReply*>&) {});
    } catch (...) {
      // Out of memory for the DEL: the private key expires by itself.
    }
  }

  std::int64_t Size() const override { return size_; }

  void Read(std::span<char> buffer, Completion<std::size_t> done) override {
    State& state = *state_;
    if (state.Offset < static_cast<std::int64_t>(first_.size())) {
      std::size_t count =
          std::min(buffer.size(), first_.size() - static_cast<std::size_t>(state.Offset));
      std::memcpy(buffer.data(), first_.data() + state.Offset, count);
      state.Offset += static_cast<std::int64_t>(count);
      return done(count);
    }
    if (state.Offset >= size_ || buffer.empty()) return done(std::size_t{0});
    requestAhead();
    state.Buffer = buffer;
    state.Done = std::move(done);
    if (state.Ahead.front().Ready) deliver(state);
  }

 private:
  // A piece asked for by GETRANGE: its bytes once they came, or why they did not.
  struct Fetch {
    bool Ready = false;
    std::optional<Error> Failure;
    ReplyBytes Bytes;
    std::size_t Length = 0;
    std::size_t Used = 0;  // How much of it has been read.
  };
  // What the replies reach: it outlives the item while GETRANGEs are on their way.
  struct State {
    std::deque<Fetch> Ahead;       // In the item's order; the first is the one read now.
    std::uint64_t FrontSerial = 0;  // The serial of Ahead's first; each GETRANGE has the next.
    std::int64_t Offset = 0;        // How much of the item has been read.
    std::span<char> Buffer;         // The read waiting for the first of Ahead, if any.
    Completion<std::size_t> Done;
    bool Gone = false;  // The item was destroyed.
  };

  // The piece being read and this many after it are asked for before they are needed. None: with
  // one or two pieces ahead, 16 concurrent takes of 8 MiB cost a daemon started afresh two to
  // three times the CPU of one GETRANGE at a time (the time went to no one place in a profile),
  // while the wait for each reply costs no CPU.
  static constexpr std::size_t kPiecesAhead = 0;

  void requestAhead() {
    State& state = *state_;
    while (requested_ < size_ && state.Ahead.size() < 1 + kPiecesAhead) {
      std::int64_t length = std::min(size_ - requested_, kPieceSize);
      std::string from = std::to_string(requested_);
      std::string to = std::to_string(requested_ + length - 1);
      requested_ += length;
      if (expiry_.Due(connection_.Settings().PrivateExpiry)) {
        connection_.Command(
            {"PEXPIRE", key_, millisecondsText(connection_.Settings().PrivateExpiry)},
            [](const Result<const redisReply*>&) {});
      }
      std::uint64_t serial = state.FrontSerial + state.Ahead.size();
      state.Ahead.emplace_back();
      connection_.Command(
          {"GETRANGE", key_, from, to},
          [state = state_, serial, length = static_cast<std::size_t>(length),
           key = key_](const Result<const redisReply*>& reply) {
            if (state->Gone) return;
            // The fetches before this one have been read whole or are still there, so it is
            // found by its serial.
            Fetch& fetch = state->Ahead[serial - state->FrontSerial];
            fetch.Ready = true;
            if (!reply.ok()) {
              fetch.Failure = reply.error();
            } else if (reply.value()->type != REDIS_REPLY_STRING ||
                       reply.value()->len != length) {
              fetch.Failure = Error::Io("Redis: the taken item " + key + " is gone");
            } else {
              fetch.Length = length;
              fetch.Bytes = takeBytes(*reply.value());
            }
            if (serial == state->FrontSerial && state->Done) deliver(*state);
          });
    }
  }

  // Completes the waiting read from the first fetch, which has come.
  static void deliver(State& state) {
    Completion<std::size_t> done = std::exchange(state.Done, nullptr);
    Fetch& fetch = state.Ahead.front();
    if (fetch.Failure) return done(*fetch.Failure);
    std::size_t count = std::min(state.Buffer.size(), fetch.Length - fetch.Used);
    std::memcpy(state.Buffer.data(), fetch.Bytes.get() + fetch.Used, count);
    fetch.Used += count;
    state.Offset += static_cast<std::int64_t>(count);
    if (fetch.Used == fetch.Length) {
      state.Ahead.pop_front();
      ++state.FrontSerial;
    }
    done(count);
  }

  RedisConnection& connection_;
  std::string key_;
  std::int64_t size_;
  std::string first_;
  std::int64_t requested_ = 0;  // Where the next GETRANGE starts.
  ExpiryRenewal expiry_;
  std::shared_ptr<State> state_;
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
  AttachLoopHere(loop);
  (void)ConnectionHere(shared_);
}

void RedisStore::BeginUpload(Completion<std::unique_ptr<Upload>> done) {
  RedisConnection* connection = ConnectionHere(shared_);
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
  RedisConnection* connection = ConnectionHere(shared_);
  if (connection == nullptr) return done(noLoop());
  std::string key = ItemKey(id);
  std::string taken = privateKey(key, "take");
  std::string verifier = privateKey(key, "verifier");
  std::string piece = std::to_string(kPieceSize);
  std::string expiry = millisecondsText(shared_->Options.PrivateExpiry);
  connection->Command(
      {"EVAL", TakeScript(), "3", key, taken, verifier, piece, expiry, proof},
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
  RedisConnection* connection = ConnectionHere(shared_);
  if (connection == nullptr) return done(noLoop());
  std::string key = ItemKey(id);
  std::string verifier = privateKey(key, "verifier");
  connection->Command({"EVAL", DeleteScript(), "2", key, verifier, proof},
                      [key, done = std::move(done)](const Result<const redisReply*>& reply) {
                        if (!reply.ok()) return done(reply.error());
                        done(deleteOutcome(*reply.value(), key));
                      },
                      {.Operation = "delete", .Consequence = "the item may be gone"});
}

void RedisStore::Check(Completion<void> done) {
  RedisConnection* connection = ConnectionHere(shared_);
  if (connection == nullptr) return done(Error::Unavailable(noLoop().Message));
  // Every loop's connection must be up: a request may land on any of them.
  if (int down = shared_->ConnectionsDown.load(); down > 0) {
    // A Cluster's loops have a connection to each node.
    const char* what =
        shared_->Options.Url.ClusterSeeds.empty() ? " event loops" : " connections to its nodes";
    return done(Error::Unavailable("Redis at " + shared_->Shown + " is unavailable to " +
                                   std::to_string(down) + " of " +
                                   std::to_string(shared_->Connections.load()) + what));
  }
  connection->Command({"PING"}, [done = std::move(done)](const Result<const redisReply*>& reply) {
    if (!reply.ok()) return done(Error::Unavailable(reply.error().Message));
    done(Result<void>());
  });
}

}  // namespace glimra::store
