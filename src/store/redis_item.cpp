// A taken item of the Redis store, read from its private key piece by piece.
#include "store/redis_item.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "common/drop_facts.hpp"
#include "store/redis_connection.hpp"
#include "store/redis_expiry.hpp"

namespace glimra::store {

namespace {

// A piece: the server sends in pieces of this size, so a take holds at most one in memory.
constexpr std::int64_t kPieceSize = glimra::kPieceSize;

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
            {"PEXPIRE", key_, MillisecondsText(connection_.Settings().PrivateExpiry)},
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

std::unique_ptr<TakenItem> MakeRedisItem(RedisConnection& connection, std::string key,
                                         std::int64_t size, std::string first) {
  return std::make_unique<RedisItem>(connection, std::move(key), size, std::move(first));
}

}  // namespace glimra::store
