// The Redis backend: the scripts that keep an item, take it and delete it, run over the
// connection of the calling thread's event loop (see redis_connection.hpp).
#include "store/redis_store.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "common/drop_facts.hpp"
#include "store/item_id.hpp"
#include "store/redis_connection.hpp"
#include "store/redis_expiry.hpp"
#include "store/redis_item.hpp"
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
      case -3:
        return Error::ForbiddenHalfMatch("delete " + key + ": the token does not match the item's");
      default:
        break;
    }
  }
  return Error::Io("Redis: an unexpected reply to a delete");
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

  // Pieces smaller than kPieceSize are gathered until they make one, so that Redis is sent one
  // command per kPieceSize of bytes, whatever sizes the body arrives in (a proxy forwards it in
  // small pieces): each command costs Redis a copy of the item so far when the string has to grow.
  void Append(std::span<const char> piece, Completion<void> done) override {
    if (gathered_.size() + piece.size() < kPieceSize) {
      gathered_.append(piece.data(), piece.size());
      return done(Result<void>());
    }
    if (gathered_.empty()) return write({piece.data(), piece.size()}, std::move(done));
    gathered_.append(piece.data(), piece.size());
    write(gathered_, std::move(done));
    gathered_.clear();
  }

  void Commit(const ItemTerms& terms, Completion<std::string> done) override {
    if (!terms.Verifier.empty() && terms.Verifier.size() != kVerifierSize) {
      Abandon();
      std::string message("a verifier must be ");
      message.append(std::to_string(kVerifierSize)).append(" bytes long, not ");
      message.append(std::to_string(terms.Verifier.size()));
      return done(Error::InvalidInput(std::move(message)));
    }
    std::string retention = MillisecondsText(connection_.Settings().Retention);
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
        return done(last_piece_error_ ? *last_piece_error_ : lostBytes(appended_));
      }
      if (answer.type != REDIS_REPLY_INTEGER || answer.integer != 1) {
        Abandon();
        return done(Error::Io("Redis: an item with the id " + id_ + " exists already"));
      }
      committed_ = true;
      if (connection_.Settings().ReplicaWait.count() > 0) return awaitReplica(done);
      done(id_);
    };
    if (!gathered_.empty()) {
      // Sent in the same write as the script, which then finds the key short of the length it is
      // given; the reason this last piece failed is kept for the answer.
      write(gathered_, [this](const Result<void>& written) {
        if (!written.ok()) last_piece_error_ = written.error();
      });
      std::string().swap(gathered_);
    }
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
  // Sends `bytes` to the private key: the first piece makes it, with its expiry, and each later
  // one is appended to it.
  void write(std::string_view bytes, Completion<void> done) {
    appended_ += static_cast<long long>(bytes.size());
    if (!started_) {
      // The key is made with its expiry in one step, so it can never be left without one.
      started_ = true;
      std::string expiry = MillisecondsText(connection_.Settings().PrivateExpiry);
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
      connection_.Command({"PEXPIRE", key_, MillisecondsText(connection_.Settings().PrivateExpiry)},
                          [](const Result<const redisReply*>&) {});
    }
  }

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
  long long appended_ = 0;  // Bytes sent to the private key so far.
  std::string gathered_;    // Bytes appended but not yet sent; fewer than kPieceSize.
  std::optional<Error> last_piece_error_;  // Why the piece sent with the commit failed.
  ExpiryRenewal expiry_;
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
  std::string expiry = MillisecondsText(shared_->Options.PrivateExpiry);
  connection->Command(
      {"EVAL", TakeScript(), "3", key, taken, verifier, piece, expiry, proof},
      [connection, taken, done = std::move(done)](const Result<const redisReply*>& reply) {
        if (!reply.ok()) return done(reply.error());
        const redisReply& answer = *reply.value();
        if (answer.type == REDIS_REPLY_NIL) return done(Error::NotFound("no item " + taken));
        if (answer.type == REDIS_REPLY_INTEGER && (answer.integer == -1 || answer.integer == -2)) {
          std::string message = "take " + taken + ": the token does not match the item's";
          return done(answer.integer == -2 ? Error::ForbiddenHalfMatch(std::move(message))
                                           : Error::Forbidden(std::move(message)));
        }
        if (answer.type != REDIS_REPLY_ARRAY || answer.elements != 2 ||
            answer.element[0]->type != REDIS_REPLY_INTEGER ||
            answer.element[1]->type != REDIS_REPLY_STRING) {
          return done(Error::Io("Redis: an unexpected reply to a take"));
        }
        done(MakeRedisItem(*connection, taken, answer.element[0]->integer,
                           std::string(answer.element[1]->str, answer.element[1]->len)));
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
