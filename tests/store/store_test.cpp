// The promises of the store's contract about an item's terms, run on every store: the directory
// store on a directory of the test's own, the Redis store on an event loop and a redis-server of
// the test's own.
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "store/directory_store.hpp"
#include "store/redis_store.hpp"
#include "test_support/files.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/store_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

class DirectoryBackend {
 public:
  bool Ready() const { return !directory_.path().empty(); }
  Store& store() { return store_; }

  template <typename T, typename Operation>
  Result<T> Completed(Operation operation) {
    return CompletedNow<T>(std::move(operation));
  }

  // Everything left in the storage.
  std::vector<std::string> Leftovers() { return DirectoryEntries(directory_.path()); }
  // What an item `id` leaves in the storage while it is there.
  std::vector<std::string> ItemNames(const std::string& id, bool /*with_verifier*/) const {
    return {id};
  }

 private:
  TempDir directory_;
  DirectoryStore store_{directory_.path()};
};

class RedisBackend {
 public:
  RedisBackend() { store_.AttachEventLoop(loop_); }
  bool Ready() const { return redis_.Ready(); }
  Store& store() { return store_; }

  // Starts an operation and runs the loop until it completes (at most 10 seconds).
  template <typename T, typename Operation>
  Result<T> Completed(Operation operation) {
    std::optional<Result<T>> outcome;
    operation([&outcome](Result<T> result) { outcome.emplace(std::move(result)); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
      loop_.restart();
      loop_.run_for(milliseconds(10));
    }
    if (!outcome) return Error::Internal("the operation did not complete");
    return std::move(*outcome);
  }

  // Every key left, once what was sent without waiting has reached Redis.
  std::vector<std::string> Leftovers() {
    loop_.restart();
    loop_.run_for(milliseconds(100));
    return redis_.Keys("test:*");
  }
  std::vector<std::string> ItemNames(const std::string& id, bool with_verifier) const {
    std::vector<std::string> keys = {"test:{" + id + "}"};
    if (with_verifier) keys.push_back("test:{" + id + "}:verifier");
    return keys;
  }

 private:
  RedisStore::Options options() const {
    RedisStore::Options options;
    options.Url = ParseRedisUrl(redis_.Url()).value();
    options.Prefix = "test:";
    options.Retention = milliseconds(60000);
    options.PrivateExpiry = milliseconds(400);
    options.ReplyTimeout = milliseconds(2000);
    return options;
  }

  TestRedis redis_;
  boost::asio::io_context loop_;
  RedisStore store_{options()};
};

// The digest of the right token, another of the same length, and one a byte shorter.
const std::string kVerifier(32, '\xa7');
const std::string kOtherProof = [] {
  std::string proof = kVerifier;
  proof[31] = '\xa6';
  return proof;
}();
const std::string kShortProof = kVerifier.substr(0, 31);

template <typename Backend>
class StoreTerms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Ready()); }

  Result<std::string> store(std::string_view body, const ItemTerms& terms) {
    auto upload = backend_.template Completed<std::unique_ptr<Upload>>(
        [&](auto done) { backend_.store().BeginUpload(std::move(done)); });
    if (!upload.ok()) return upload.error();
    auto appended = backend_.template Completed<void>([&](auto done) {
      upload.value()->Append({body.data(), body.size()}, std::move(done));
    });
    if (!appended.ok()) return appended.error();
    return backend_.template Completed<std::string>(
        [&](auto done) { upload.value()->Commit(terms, std::move(done)); });
  }

  Result<std::string> take(std::string_view id, std::string_view proof) {
    auto taken = backend_.template Completed<std::unique_ptr<TakenItem>>(
        [&](auto done) { backend_.store().Take(id, proof, std::move(done)); });
    if (!taken.ok()) return taken.error();
    std::string contents;
    std::vector<char> piece(65536);
    while (true) {
      auto count = backend_.template Completed<std::size_t>([&](auto done) {
        taken.value()->Read({piece.data(), piece.size()}, std::move(done));
      });
      if (!count.ok()) return count.error();
      if (count.value() == 0) break;
      contents.append(piece.data(), count.value());
    }
    if (static_cast<std::int64_t>(contents.size()) != taken.value()->Size()) {
      return Error::Io("the item's size and its bytes differ");
    }
    return contents;
  }

  Result<void> remove(std::string_view id, std::string_view proof) {
    return backend_.template Completed<void>(
        [&](auto done) { backend_.store().Delete(id, proof, std::move(done)); });
  }

  Backend backend_;
};

class BackendNames {
 public:
  template <typename Backend>
  static std::string GetName(int) {
    return std::is_same_v<Backend, DirectoryBackend> ? "Directory" : "Redis";
  }
};

using Backends = ::testing::Types<DirectoryBackend, RedisBackend>;
TYPED_TEST_SUITE(StoreTerms, Backends, BackendNames);

enum class Operation { kTake, kDelete };

TYPED_TEST(StoreTerms, TakeAndDeleteAskForTheTokenOfAnItemWithAVerifier) {
  struct Case {
    const char* Name;
    Operation What;
    bool WithVerifier;
    const std::string& Proof;
    std::optional<ErrorKind> Failure;  // None: the operation succeeds and the item is gone.
  };
  const std::string none;
  // An item larger than the piece the Redis store hands back with its take.
  const std::string body(70000, 'b');
  const Case cases[] = {
      {"take, right token", Operation::kTake, true, kVerifier, std::nullopt},
      {"take, wrong token", Operation::kTake, true, kOtherProof, ErrorKind::kForbidden},
      {"take, token too short", Operation::kTake, true, kShortProof, ErrorKind::kForbidden},
      {"take, no token", Operation::kTake, true, none, ErrorKind::kForbidden},
      {"take without verifier, no token", Operation::kTake, false, none, std::nullopt},
      {"take without verifier, a token", Operation::kTake, false, kOtherProof, std::nullopt},
      {"delete, right token", Operation::kDelete, true, kVerifier, std::nullopt},
      {"delete, wrong token", Operation::kDelete, true, kOtherProof, ErrorKind::kForbidden},
      {"delete, token too short", Operation::kDelete, true, kShortProof, ErrorKind::kForbidden},
      {"delete, no token", Operation::kDelete, true, none, ErrorKind::kForbidden},
      {"delete without verifier, no token", Operation::kDelete, false, none, ErrorKind::kForbidden},
      {"delete without verifier, a token", Operation::kDelete, false, kVerifier,
       ErrorKind::kForbidden},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ItemTerms terms;
    if (test.WithVerifier) terms.Verifier = kVerifier;
    Result<std::string> id = this->store(body, terms);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    const std::vector<std::string> item = this->backend_.ItemNames(id.value(), test.WithVerifier);
    ASSERT_EQ(this->backend_.Leftovers(), item);

    Result<void> outcome;
    if (test.What == Operation::kTake) {
      Result<std::string> taken = this->take(id.value(), test.Proof);
      if (taken.ok()) {
        EXPECT_TRUE(taken.value() == body);
      } else {
        outcome = taken.error();
      }
    } else {
      outcome = this->remove(id.value(), test.Proof);
    }

    if (!test.Failure) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().Message;
      EXPECT_TRUE(this->backend_.Leftovers().empty());
      // Gone for both operations, whatever the token.
      Result<std::string> again = this->take(id.value(), kVerifier);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().Kind, ErrorKind::kNotFound);
      Result<void> removed = this->remove(id.value(), kVerifier);
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().Kind, ErrorKind::kNotFound);
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().Kind, *test.Failure) << outcome.error().Message;
    // Refused, the item stays whole, and the right token (or none, where none is asked for)
    // still takes it.
    EXPECT_EQ(this->backend_.Leftovers(), item);
    Result<std::string> taken = this->take(id.value(), test.WithVerifier ? kVerifier : none);
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_TRUE(taken.value() == body);
    EXPECT_TRUE(this->backend_.Leftovers().empty());
  }
}

TYPED_TEST(StoreTerms, AnIdNeverStoredIsNotFoundWhateverTheToken) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  for (const std::string& proof : {std::string(), kVerifier}) {
    Result<std::string> taken = this->take(id, proof);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().Kind, ErrorKind::kNotFound);
    Result<void> removed = this->remove(id, proof);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().Kind, ErrorKind::kNotFound);
  }
}

// An item is watched with takes that present the wrong token, which never take it: while it is
// there they are refused, and from its expiry on they find nothing. No take that starts after
// the expiry may find it.
TYPED_TEST(StoreTerms, AnItemPastItsExpiryIsNeverHandedOutAndIsRemoved) {
  struct Case {
    const char* Name;
    Clock::duration FromNow;
  };
  const Case cases[] = {
      {"already past at the commit", -std::chrono::minutes(1)},
      {"a moment ahead", milliseconds(1500)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    const Clock::time_point expires = Clock::now() + test.FromNow;
    Result<std::string> id = this->store("short-lived", {kVerifier, expires});
    ASSERT_TRUE(id.ok()) << id.error().Message;
    bool gone = false;
    for (int round = 0; round < 100 && !gone; ++round) {
      const Clock::time_point started = Clock::now();
      Result<std::string> taken = this->take(id.value(), kOtherProof);
      ASSERT_FALSE(taken.ok());
      if (taken.error().Kind == ErrorKind::kNotFound) {
        gone = true;
      } else {
        ASSERT_EQ(taken.error().Kind, ErrorKind::kForbidden) << taken.error().Message;
        EXPECT_LT(started, expires) << "seen after its expiry";
        std::this_thread::sleep_for(milliseconds(100));
      }
    }
    ASSERT_TRUE(gone);
    // Gone for the right token as well, and nothing of it is left.
    Result<std::string> taken = this->take(id.value(), kVerifier);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().Kind, ErrorKind::kNotFound);
    Result<void> removed = this->remove(id.value(), kVerifier);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().Kind, ErrorKind::kNotFound);
    EXPECT_TRUE(this->backend_.Leftovers().empty());
  }
}

// An item whose expiry lies far ahead is an item like any other until it is taken.
TYPED_TEST(StoreTerms, AnItemBeforeItsExpiryIsTakenWithItsToken) {
  Result<std::string> id = this->store("kept", {kVerifier, Clock::now() + std::chrono::minutes(5)});
  ASSERT_TRUE(id.ok()) << id.error().Message;
  Result<void> refused = this->remove(id.value(), kOtherProof);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Kind, ErrorKind::kForbidden) << refused.error().Message;
  Result<std::string> taken = this->take(id.value(), kVerifier);
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_EQ(taken.value(), "kept");
}

TYPED_TEST(StoreTerms, ACommitRefusesAVerifierOfAnotherLengthAndLeavesNothing) {
  for (std::size_t size : {1, 31, 33}) {
    Result<std::string> id = this->store("body", {std::string(size, 'v'), std::nullopt});
    ASSERT_FALSE(id.ok()) << size;
    EXPECT_EQ(id.error().Kind, ErrorKind::kInvalidInput) << id.error().Message;
    EXPECT_TRUE(this->backend_.Leftovers().empty()) << size;
  }
}

}  // namespace
}  // namespace glimra::store
