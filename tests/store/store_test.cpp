// The promises of the store's contract, run on every store: the store in memory the tests share,
// the directory store on a directory of the test's own, the Redis store on event loops and a
// redis-server of the test's own, and the Redis store of a Redis Cluster on event loops too.
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <random>
#include <thread>

#include "common/drop_facts.hpp"
#include "store/directory_store.hpp"
#include "store/item_id.hpp"
#include "store/redis_store.hpp"
#include "test_support/files.hpp"
#include "test_support/memory_store.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_cluster.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/store_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::store {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Each backend gives its store, a Caller that runs the store's operations from the thread that
// made it (one a thread), everything the store leaves behind, and what an item leaves while it
// is there.

// Runs operations that complete before they return.
class CallerOnTheSpot {
 public:
  explicit CallerOnTheSpot(Store& /*store*/) {}
  template <typename T, typename Operation>
  Result<T> Completed(Operation operation) {
    return CompletedNow<T>(std::move(operation));
  }
};

class MemoryBackend {
 public:
  using Caller = CallerOnTheSpot;
  static constexpr const char* kName = "Memory";

  bool Ready() const { return true; }
  Store& store() { return store_; }
  Caller& caller() { return caller_; }

  // The items, and a mark for each upload neither committed nor abandoned.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    for (const auto& [id, bytes] : store_.Items()) left.push_back(id);
    left.insert(left.end(), static_cast<std::size_t>(store_.UploadsInFlight()), "(upload)");
    return left;
  }
  std::vector<std::string> ItemNames(const std::string& id, bool /*with_verifier*/) const {
    return {id};
  }

 private:
  MemoryStore store_;
  Caller caller_{store_};
};

class DirectoryBackend {
 public:
  using Caller = CallerOnTheSpot;
  static constexpr const char* kName = "Directory";

  bool Ready() const { return !directory_.path().empty(); }
  Store& store() { return store_; }
  Caller& caller() { return caller_; }

  // Everything left in the storage.
  std::vector<std::string> Leftovers() { return DirectoryEntries(directory_.path()); }
  std::vector<std::string> ItemNames(const std::string& id, bool /*with_verifier*/) const {
    return {id};
  }

 private:
  TempDir directory_;
  DirectoryStore store_{directory_.path()};
  Caller caller_{store_};
};

class RedisBackend {
 public:
  // An event loop attached to the store on the thread that makes it.
  class Caller {
   public:
    explicit Caller(Store& store) { store.AttachEventLoop(loop_); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    // What was sent without waiting reaches Redis before the loop ends.
    ~Caller() { Settle(); }

    // Starts an operation and runs the loop until it completes (at most 10 seconds).
    template <typename T, typename Operation>
    Result<T> Completed(Operation operation) {
      return CompletedOnLoop<T>(loop_, std::move(operation));
    }

    // Runs the loop for a while, so that commands sent without waiting reach Redis.
    void Settle() {
      loop_.restart();
      loop_.run_for(milliseconds(100));
    }

   private:
    boost::asio::io_context loop_;
  };
  static constexpr const char* kName = "Redis";

  bool Ready() const { return redis_.Ready(); }
  Store& store() { return store_; }
  Caller& caller() { return caller_; }

  // Every key left, once what was sent without waiting has reached Redis.
  std::vector<std::string> Leftovers() {
    caller_.Settle();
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
  RedisStore store_{options()};
  Caller caller_{store_};
};

// The Redis store on the cluster the tests share, its keys under a prefix of each test's own.
class RedisClusterBackend {
 public:
  using Caller = RedisBackend::Caller;
  static constexpr const char* kName = "RedisCluster";

  // Why the tests cannot run here, or nothing.
  std::string SkipReason() const { return cluster_.Skipped() ? cluster_.Reason() : ""; }
  bool Ready() const { return cluster_.Ready(); }
  Store& store() { return store_; }
  Caller& caller() { return caller_; }

  std::vector<std::string> Leftovers() {
    caller_.Settle();
    return cluster_.Keys(prefix_ + "*");
  }
  std::vector<std::string> ItemNames(const std::string& id, bool with_verifier) const {
    std::vector<std::string> keys = {prefix_ + "{" + id + "}"};
    if (with_verifier) keys.push_back(prefix_ + "{" + id + "}:verifier");
    return keys;
  }

 private:
  static std::string nextPrefix() {
    static int made = 0;
    return "contract" + std::to_string(++made) + ":";
  }

  RedisStore::Options options() const {
    RedisStore::Options options;
    if (cluster_.Ready()) options.Url = ParseRedisUrl(cluster_.Url()).value();
    options.Prefix = prefix_;
    options.Retention = milliseconds(60000);
    options.PrivateExpiry = milliseconds(400);
    options.ReplyTimeout = milliseconds(2000);
    return options;
  }

  TestRedisCluster& cluster_ = SharedRedisCluster();
  std::string prefix_ = nextPrefix();
  RedisStore store_{options()};
  Caller caller_{store_};
};

// The digest of the right token; proofs of the same length that differ from it in one byte, in
// its first half (kOtherProof, and at the last byte of that half) or in its second half only (at
// the first and at the last byte of that half); and one a byte shorter.
const std::string kVerifier(32, '\xa7');
std::string differingAt(std::size_t at) {
  std::string proof = kVerifier;
  proof[at] = '\xa6';
  return proof;
}
const std::string kOtherProof = differingAt(0);
const std::string kFirstHalfEndsWrong = differingAt(15);
const std::string kSecondHalfBeginsWrong = differingAt(16);
const std::string kSecondHalfEndsWrong = differingAt(31);
const std::string kShortProof = kVerifier.substr(0, 31);

// The store's operations through a caller, with an upload's bytes given in pieces of `piece`.
template <typename Caller>
Result<std::unique_ptr<Upload>> beginWith(Caller& caller, Store& store) {
  return caller.template Completed<std::unique_ptr<Upload>>(
      [&](auto done) { store.BeginUpload(std::move(done)); });
}

template <typename Caller>
Result<void> appendWith(Caller& caller, Upload& upload, std::string_view bytes,
                        std::size_t piece = kPieceSize) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::string_view part = bytes.substr(at, piece);
    Result<void> appended = caller.template Completed<void>(
        [&](auto done) { upload.Append({part.data(), part.size()}, std::move(done)); });
    if (!appended.ok()) return appended;
  }
  return {};
}

template <typename Caller>
Result<std::string> commitWith(Caller& caller, Upload& upload, const ItemTerms& terms) {
  return caller.template Completed<std::string>(
      [&](auto done) { upload.Commit(terms, std::move(done)); });
}

template <typename Caller>
Result<std::string> storeWith(Caller& caller, Store& store, std::string_view body,
                              const ItemTerms& terms, std::size_t piece = kPieceSize) {
  auto upload = beginWith(caller, store);
  if (!upload.ok()) return upload.error();
  Result<void> appended = appendWith(caller, *upload.value(), body, piece);
  if (!appended.ok()) return appended.error();
  return commitWith(caller, *upload.value(), terms);
}

template <typename Caller>
Result<std::unique_ptr<TakenItem>> takeItemWith(Caller& caller, Store& store, std::string_view id,
                                                std::string_view proof) {
  return caller.template Completed<std::unique_ptr<TakenItem>>(
      [&](auto done) { store.Take(id, proof, std::move(done)); });
}

// Reads the rest of `item` through Read, `buffer_size` bytes at most at a time, and checks it
// against the item's size.
template <typename Caller>
Result<std::string> readWith(Caller& caller, TakenItem& item,
                             std::size_t buffer_size = kPieceSize) {
  std::string contents;
  std::vector<char> buffer(buffer_size);
  while (true) {
    auto count = caller.template Completed<std::size_t>(
        [&](auto done) { item.Read({buffer.data(), buffer.size()}, std::move(done)); });
    if (!count.ok()) return count.error();
    if (count.value() == 0) break;
    if (count.value() > buffer.size()) return Error::Io("Read gave more than the buffer holds");
    contents.append(buffer.data(), count.value());
  }
  if (static_cast<std::int64_t>(contents.size()) != item.Size()) {
    return Error::Io("the item's size and its bytes differ");
  }
  return contents;
}

template <typename Caller>
Result<std::string> takeWith(Caller& caller, Store& store, std::string_view id,
                             std::string_view proof) {
  auto taken = takeItemWith(caller, store, id, proof);
  if (!taken.ok()) return taken.error();
  return readWith(caller, *taken.value());
}

template <typename Caller>
Result<void> removeWith(Caller& caller, Store& store, std::string_view id,
                        std::string_view proof) {
  return caller.template Completed<void>(
      [&](auto done) { store.Delete(id, proof, std::move(done)); });
}

template <typename Backend>
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (requires { backend_.SkipReason(); }) {
      if (std::string reason = backend_.SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    }
    ASSERT_TRUE(backend_.Ready());
  }

  Result<std::string> store(std::string_view body, const ItemTerms& terms) {
    return storeWith(backend_.caller(), backend_.store(), body, terms);
  }
  Result<std::string> take(std::string_view id, std::string_view proof) {
    return takeWith(backend_.caller(), backend_.store(), id, proof);
  }
  Result<void> remove(std::string_view id, std::string_view proof) {
    return removeWith(backend_.caller(), backend_.store(), id, proof);
  }

  Backend backend_;
};

class BackendNames {
 public:
  template <typename Backend>
  static std::string GetName(int) {
    return Backend::kName;
  }
};

using Backends =
    ::testing::Types<MemoryBackend, DirectoryBackend, RedisBackend, RedisClusterBackend>;
TYPED_TEST_SUITE(StoreContract, Backends, BackendNames);

enum class Operation { kTake, kDelete };

TYPED_TEST(StoreContract, TakeAndDeleteAskForTheTokenOfAnItemWithAVerifier) {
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
      {"take, first half ends wrong", Operation::kTake, true, kFirstHalfEndsWrong,
       ErrorKind::kForbidden},
      {"take, second half begins wrong", Operation::kTake, true, kSecondHalfBeginsWrong,
       ErrorKind::kForbiddenHalfMatch},
      {"take, second half ends wrong", Operation::kTake, true, kSecondHalfEndsWrong,
       ErrorKind::kForbiddenHalfMatch},
      {"take, token too short", Operation::kTake, true, kShortProof, ErrorKind::kForbidden},
      {"take, no token", Operation::kTake, true, none, ErrorKind::kForbidden},
      {"take without verifier, no token", Operation::kTake, false, none, std::nullopt},
      {"take without verifier, a token", Operation::kTake, false, kOtherProof, std::nullopt},
      {"take without verifier, half a match", Operation::kTake, false, kSecondHalfEndsWrong,
       std::nullopt},
      {"delete, right token", Operation::kDelete, true, kVerifier, std::nullopt},
      {"delete, wrong token", Operation::kDelete, true, kOtherProof, ErrorKind::kForbidden},
      {"delete, first half ends wrong", Operation::kDelete, true, kFirstHalfEndsWrong,
       ErrorKind::kForbidden},
      {"delete, second half begins wrong", Operation::kDelete, true, kSecondHalfBeginsWrong,
       ErrorKind::kForbiddenHalfMatch},
      {"delete, second half ends wrong", Operation::kDelete, true, kSecondHalfEndsWrong,
       ErrorKind::kForbiddenHalfMatch},
      {"delete, token too short", Operation::kDelete, true, kShortProof, ErrorKind::kForbidden},
      {"delete, no token", Operation::kDelete, true, none, ErrorKind::kForbidden},
      {"delete without verifier, no token", Operation::kDelete, false, none, ErrorKind::kForbidden},
      {"delete without verifier, a token", Operation::kDelete, false, kVerifier,
       ErrorKind::kForbidden},
      {"delete without verifier, half a match", Operation::kDelete, false, kSecondHalfEndsWrong,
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

TYPED_TEST(StoreContract, AnIdNeverStoredIsNotFoundWhateverTheToken) {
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
TYPED_TEST(StoreContract, AnItemPastItsExpiryIsNeverHandedOutAndIsRemoved) {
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
TYPED_TEST(StoreContract, AnItemBeforeItsExpiryIsTakenWithItsToken) {
  Result<std::string> id = this->store("kept", {kVerifier, Clock::now() + std::chrono::minutes(5)});
  ASSERT_TRUE(id.ok()) << id.error().Message;
  Result<void> refused = this->remove(id.value(), kOtherProof);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Kind, ErrorKind::kForbidden) << refused.error().Message;
  Result<std::string> taken = this->take(id.value(), kVerifier);
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_EQ(taken.value(), "kept");
}

TYPED_TEST(StoreContract, ACommitRefusesAVerifierOfAnotherLengthAndLeavesNothing) {
  for (std::size_t size : {1, 31, 33}) {
    Result<std::string> id = this->store("body", {std::string(size, 'v'), std::nullopt});
    ASSERT_FALSE(id.ok()) << size;
    EXPECT_EQ(id.error().Kind, ErrorKind::kInvalidInput) << id.error().Message;
    EXPECT_TRUE(this->backend_.Leftovers().empty()) << size;
  }
}

// Operations on one item released together, each from a thread and event loop of its own: of
// takes, and of takes and deletes, exactly one succeeds and the others find the item gone. The
// item is large enough that reading it takes a while, so that a take that read it before making
// it its own would hand it out more than once.
TYPED_TEST(StoreContract, OfOperationsOnOneItemReleasedTogetherExactlyOneSucceeds) {
  struct Case {
    const char* Name;
    std::vector<Operation> Racers;
    bool WithVerifier;  // The item asks for a token, and every racer presents the right one.
    std::size_t BodySize;
    int Rounds;
  };
  const Case cases[] = {
      {"eight takes", std::vector<Operation>(8, Operation::kTake), false, 4 << 20, 5},
      {"two takes with the token", {Operation::kTake, Operation::kTake}, true, 256 << 10, 20},
      {"a take and a delete", {Operation::kTake, Operation::kDelete}, true, 256 << 10, 20},
      {"two deletes", {Operation::kDelete, Operation::kDelete}, true, 256 << 10, 20},
  };
  std::mt19937 generator(3);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string body = RandomBytes(test.BodySize, generator);
    const std::string proof = test.WithVerifier ? kVerifier : std::string();
    for (int round = 0; round < test.Rounds; ++round) {
      Result<std::string> id = this->store(body, {proof, std::nullopt});
      ASSERT_TRUE(id.ok()) << id.error().Message;
      std::atomic<int> winners{0};
      std::atomic<int> not_found{0};
      std::barrier start(static_cast<std::ptrdiff_t>(test.Racers.size()));
      auto race = [&](Operation operation) {
        Store& store = this->backend_.store();
        typename TypeParam::Caller caller(store);
        // The store answers this thread before the race begins.
        Result<void> answered =
            caller.template Completed<void>([&](auto done) { store.Check(std::move(done)); });
        EXPECT_TRUE(answered.ok()) << answered.error().Message;
        start.arrive_and_wait();
        Result<void> outcome;
        if (operation == Operation::kTake) {
          Result<std::string> taken = takeWith(caller, store, id.value(), proof);
          if (taken.ok() && taken.value() != body) outcome = Error::Io("other bytes");
          if (!taken.ok()) outcome = taken.error();
        } else {
          outcome = removeWith(caller, store, id.value(), proof);
        }
        if (outcome.ok()) ++winners;
        if (!outcome.ok() && outcome.error().Kind == ErrorKind::kNotFound) ++not_found;
      };
      std::vector<std::thread> racers;
      for (Operation operation : test.Racers) racers.emplace_back(race, operation);
      for (std::thread& racer : racers) racer.join();
      EXPECT_EQ(winners.load(), 1) << "round " << round;
      EXPECT_EQ(not_found.load(), static_cast<int>(test.Racers.size()) - 1) << "round " << round;
      EXPECT_TRUE(this->backend_.Leftovers().empty()) << "round " << round;
    }
  }
}

// The item ids within `names`, wherever they stand in a name.
std::vector<std::string> itemIdsWithin(const std::vector<std::string>& names) {
  constexpr std::size_t kIdLength = 36;
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    for (std::size_t at = 0; at + kIdLength <= name.size(); ++at) {
      if (IsItemId(std::string_view(name).substr(at, kIdLength))) {
        ids.push_back(name.substr(at, kIdLength));
      }
    }
  }
  return ids;
}

// However an upload ends without its commit, nothing of it is left, and the id it might have
// had never names an item.
TYPED_TEST(StoreContract, AnUploadEndedWithoutACommitLeavesNothing) {
  enum class Ending { kAbandon, kAbandonTwice, kDrop, kRefusedCommitThenAbandon };
  struct Case {
    const char* Name;
    std::size_t Bytes;
    Ending How;
  };
  const Case cases[] = {
      {"abandoned before a byte", 0, Ending::kAbandon},
      {"abandoned after some pieces", 3 * kPieceSize + 5, Ending::kAbandon},
      {"abandoned twice", 1000, Ending::kAbandonTwice},
      {"dropped without a word", 1000, Ending::kDrop},
      {"abandoned after a refused commit", 1000, Ending::kRefusedCommitThenAbandon},
  };
  auto& caller = this->backend_.caller();
  Store& store = this->backend_.store();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<std::string> private_names;
    {
      Result<std::unique_ptr<Upload>> upload = beginWith(caller, store);
      ASSERT_TRUE(upload.ok()) << upload.error().Message;
      ASSERT_TRUE(appendWith(caller, *upload.value(), std::string(test.Bytes, 'a')).ok());
      private_names = this->backend_.Leftovers();
      switch (test.How) {
        case Ending::kAbandon:
          upload.value()->Abandon();
          break;
        case Ending::kAbandonTwice:
          upload.value()->Abandon();
          upload.value()->Abandon();
          break;
        case Ending::kDrop:
          break;
        case Ending::kRefusedCommitThenAbandon: {
          Result<std::string> id = commitWith(caller, *upload.value(), {"short", std::nullopt});
          ASSERT_FALSE(id.ok());
          upload.value()->Abandon();
          break;
        }
      }
    }
    EXPECT_TRUE(this->backend_.Leftovers().empty());
    for (const std::string& id : itemIdsWithin(private_names)) {
      Result<std::string> taken = this->take(id, {});
      ASSERT_FALSE(taken.ok()) << id;
      EXPECT_EQ(taken.error().Kind, ErrorKind::kNotFound) << taken.error().Message;
    }
  }
}

// Uploads open at once and an item already there: each commit makes an item of its own under an
// id of its own, and the item that was there keeps its bytes and its terms.
TYPED_TEST(StoreContract, ACommitNeverReplacesAnItem) {
  auto& caller = this->backend_.caller();
  Store& store = this->backend_.store();
  Result<std::string> existing = this->store("already here", {kVerifier, std::nullopt});
  ASSERT_TRUE(existing.ok()) << existing.error().Message;

  Result<std::unique_ptr<Upload>> first = beginWith(caller, store);
  Result<std::unique_ptr<Upload>> second = beginWith(caller, store);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(appendWith(caller, *first.value(), "first").ok());
  ASSERT_TRUE(appendWith(caller, *second.value(), "second").ok());
  ASSERT_TRUE(appendWith(caller, *first.value(), ", more").ok());
  Result<std::string> second_id = commitWith(caller, *second.value(), {});
  Result<std::string> first_id = commitWith(caller, *first.value(), {});
  ASSERT_TRUE(first_id.ok()) << first_id.error().Message;
  ASSERT_TRUE(second_id.ok()) << second_id.error().Message;
  EXPECT_TRUE(IsItemId(first_id.value()));
  EXPECT_TRUE(IsItemId(second_id.value()));
  EXPECT_NE(first_id.value(), second_id.value());
  EXPECT_NE(first_id.value(), existing.value());
  EXPECT_NE(second_id.value(), existing.value());

  Result<std::string> kept = this->take(existing.value(), {});
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().Kind, ErrorKind::kForbidden);
  kept = this->take(existing.value(), kVerifier);
  ASSERT_TRUE(kept.ok()) << kept.error().Message;
  EXPECT_EQ(kept.value(), "already here");
  Result<std::string> taken = this->take(first_id.value(), {});
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_EQ(taken.value(), "first, more");
  taken = this->take(second_id.value(), {});
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_EQ(taken.value(), "second");
  EXPECT_TRUE(this->backend_.Leftovers().empty());
}

// Items around the piece in which bodies move, written in pieces that do not fall on its
// boundaries, come back exactly: through Read with buffers of either size, and through the
// descriptor where there is one. Once taken, an item is no longer in the store, read or not.
TYPED_TEST(StoreContract, ItemsAroundThePieceSizeComeBackExactly) {
  auto& caller = this->backend_.caller();
  Store& store = this->backend_.store();
  constexpr std::size_t kWritePiece = 20000;
  std::mt19937 generator(11);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPieceSize - 1, kPieceSize,
                           kPieceSize + 1, 2 * kPieceSize + 1}) {
    for (std::size_t buffer_size : {std::size_t{4096}, kPieceSize}) {
      SCOPED_TRACE(testing::Message() << size << " bytes read " << buffer_size << " at a time");
      const std::string body = RandomBytes(size, generator);
      Result<std::string> id = storeWith(caller, store, body, {}, kWritePiece);
      ASSERT_TRUE(id.ok()) << id.error().Message;
      auto taken = takeItemWith(caller, store, id.value(), {});
      ASSERT_TRUE(taken.ok()) << taken.error().Message;
      TakenItem& item = *taken.value();
      EXPECT_EQ(item.Size(), static_cast<std::int64_t>(size));
      Result<std::string> again = this->take(id.value(), {});
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().Kind, ErrorKind::kNotFound);

      // What is sent without a copy: the item's size in bytes from offset 0.
      if (item.Descriptor() >= 0) {
        std::string through_descriptor(size, '\0');
        ssize_t count = ::pread(item.Descriptor(), through_descriptor.data(), size, 0);
        ASSERT_EQ(count, static_cast<ssize_t>(size));
        EXPECT_TRUE(through_descriptor == body);
      }
      Result<std::string> read = readWith(caller, item, buffer_size);
      ASSERT_TRUE(read.ok()) << read.error().Message;
      EXPECT_TRUE(read.value() == body);
      taken.value().reset();
      EXPECT_TRUE(this->backend_.Leftovers().empty());
    }
  }
}

// Appends of every size, however they mix, make the item they add up to: small ones a store may
// gather before it writes them, and large ones after them, between them and on their own.
TYPED_TEST(StoreContract, AppendsOfMixedSizesMakeTheItemInOrder) {
  struct Case {
    const char* Name;
    std::vector<std::size_t> Pieces;  // The sizes of the appends, in order.
  };
  std::vector<std::size_t> tiny_then_large(1000, 1);
  tiny_then_large.push_back(2 * kPieceSize + 3);
  const Case cases[] = {
      {"many tiny appends, then a large one", tiny_then_large},
      {"a large one between small ones", {7, 0, 13, kPieceSize, 5, 5}},
      {"small ones that fill a piece exactly, then more", {kPieceSize - 1, 1, 1, kPieceSize - 1, 2}},
      {"small ones that pass a piece", {kPieceSize - 10, 20, kPieceSize / 2, kPieceSize / 2 + 7}},
      {"empty appends alone", {0, 0}},
  };
  auto& caller = this->backend_.caller();
  Store& store = this->backend_.store();
  std::mt19937 generator(13);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::size_t total = 0;
    for (std::size_t size : test.Pieces) total += size;
    const std::string body = RandomBytes(total, generator);
    Result<std::unique_ptr<Upload>> upload = beginWith(caller, store);
    ASSERT_TRUE(upload.ok()) << upload.error().Message;
    std::size_t at = 0;
    for (std::size_t size : test.Pieces) {
      // Each piece from memory of its own, overwritten once its append completed.
      std::string piece = body.substr(at, size);
      Result<void> appended = caller.template Completed<void>([&](auto done) {
        upload.value()->Append({piece.data(), piece.size()}, std::move(done));
      });
      ASSERT_TRUE(appended.ok()) << appended.error().Message;
      piece.assign(piece.size(), '\xee');
      at += size;
    }
    Result<std::string> id = commitWith(caller, *upload.value(), {});
    ASSERT_TRUE(id.ok()) << id.error().Message;
    Result<std::string> taken = this->take(id.value(), {});
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_TRUE(taken.value() == body);
    EXPECT_TRUE(this->backend_.Leftovers().empty());
  }
}

}  // namespace
}  // namespace glimra::store
