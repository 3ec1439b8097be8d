// The Redis store on an event loop of the test's own, against a redis-server of its own.
#include "store/redis_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <random>
#include <thread>

#include "common/drop_facts.hpp"
#include "store/item_id.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/store_calls.hpp"

namespace glimra::store {
namespace {

using std::chrono::milliseconds;

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.Ready());
    store_.AttachEventLoop(loop_);
  }

  RedisStore::Options options() const {
    RedisStore::Options options;
    options.Url = ParseRedisUrl(redis_.Url()).value();
    options.Prefix = "test:";
    options.Retention = milliseconds(60000);
    options.PrivateExpiry = milliseconds(400);
    options.ReplyTimeout = milliseconds(2000);
    return options;
  }

  // Starts an operation and runs the loop until it completes (at most 10 seconds).
  template <typename T, typename Operation>
  Result<T> completed(Operation operation) {
    return CompletedOnLoop<T>(loop_, std::move(operation));
  }

  Result<std::unique_ptr<Upload>> begin() {
    return completed<std::unique_ptr<Upload>>(
        [&](auto done) { store_.BeginUpload(std::move(done)); });
  }

  // Stores `body` in pieces of `piece` bytes, with `terms`.
  Result<std::string> storeBody(std::string_view body, std::size_t piece = 65536,
                                const ItemTerms& terms = {}) {
    Result<std::unique_ptr<Upload>> upload = begin();
    if (!upload.ok()) return upload.error();
    for (std::size_t at = 0; at < body.size(); at += piece) {
      std::string_view part = body.substr(at, piece);
      Result<void> appended = completed<void>([&](auto done) {
        upload.value()->Append({part.data(), part.size()}, std::move(done));
      });
      if (!appended.ok()) return appended.error();
    }
    return completed<std::string>(
        [&](auto done) { upload.value()->Commit(terms, std::move(done)); });
  }

  // Takes `id`, presenting `proof` (empty: no token), and reads all of it.
  Result<std::string> takeBody(std::string_view id, std::string_view proof = {}) {
    auto taken = completed<std::unique_ptr<TakenItem>>(
        [&](auto done) { store_.Take(id, proof, std::move(done)); });
    if (!taken.ok()) return taken.error();
    EXPECT_EQ(taken.value()->Descriptor(), -1);
    std::string contents;
    std::vector<char> piece(65536);
    while (true) {
      auto count = completed<std::size_t>([&](auto done) {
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

  // Runs the loop for a while, so that commands sent without waiting reach Redis.
  void settle() {
    loop_.restart();
    loop_.run_for(milliseconds(100));
  }

  TestRedis redis_;
  boost::asio::io_context loop_;
  RedisStore store_{options()};
};

TEST_F(RedisStoreTest, StoresUnderItsKeyWithTheRetentionAndTakesExactlyOnce) {
  std::mt19937 generator(3);
  // Around the size that comes whole with the take, and a few pieces beyond it.
  for (std::size_t size : {0, 1, 65535, 65536, 65537, 300001}) {
    std::string body = RandomBytes(size, generator);
    Result<std::string> id = storeBody(body, 20000);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    ASSERT_TRUE(IsItemId(id.value()));
    std::string key = "test:{" + id.value() + "}";
    EXPECT_EQ(redis_.Keys("test:*"), std::vector<std::string>{key}) << size;
    long long left = redis_.Command({"PTTL", key}).Integer;
    EXPECT_GT(left, 50000) << size;
    EXPECT_LE(left, 60000) << size;

    Result<std::string> taken = takeBody(id.value());
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_TRUE(taken.value() == body) << size;
    settle();
    EXPECT_TRUE(redis_.Keys("test:*").empty()) << size;

    Result<std::string> again = takeBody(id.value());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Kind, ErrorKind::kNotFound);
  }
}

TEST_F(RedisStoreTest, UploadIsPrivateUntilCommittedAndAbandonRemovesIt) {
  Result<std::unique_ptr<Upload>> upload = begin();
  ASSERT_TRUE(upload.ok());
  std::string piece(70000, 'p');
  ASSERT_TRUE(completed<void>([&](auto done) {
                upload.value()->Append({piece.data(), piece.size()}, std::move(done));
              }).ok());
  std::vector<std::string> keys = redis_.Keys("test:*");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].ends_with("}:upload")) << keys[0];
  long long left = redis_.Command({"PTTL", keys[0]}).Integer;
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 400);

  upload.value()->Abandon();
  settle();
  EXPECT_TRUE(redis_.Keys("test:*").empty());
}

TEST_F(RedisStoreTest, AnUploadNobodyEndsExpiresByItself) {
  Result<std::unique_ptr<Upload>> upload = begin();
  ASSERT_TRUE(upload.ok());
  std::string piece(kPieceSize, 'p');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(completed<void>([&](auto done) {
                  upload.value()->Append({piece.data(), piece.size()}, std::move(done));
                }).ok());
  }
  ASSERT_EQ(redis_.Keys("test:*").size(), 1u);
  // As if the daemon had died: the upload is neither committed nor abandoned.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(redis_.Keys("test:*").empty());
  Result<std::string> late =
      completed<std::string>([&](auto done) { upload.value()->Commit({}, std::move(done)); });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Kind, ErrorKind::kIo);
  EXPECT_TRUE(redis_.Keys("test:*").empty());
}

TEST_F(RedisStoreTest, CommitNeverReplacesAnItemUnderTheSameId) {
  Result<std::unique_ptr<Upload>> upload = begin();
  ASSERT_TRUE(upload.ok());
  std::string piece(kPieceSize, 'n');
  ASSERT_TRUE(completed<void>([&](auto done) {
                upload.value()->Append({piece.data(), piece.size()}, std::move(done));
              }).ok());
  std::vector<std::string> keys = redis_.Keys("test:*");
  ASSERT_EQ(keys.size(), 1u);
  std::string item_key = keys[0].substr(0, keys[0].size() - std::string(":upload").size());
  redis_.Command({"SET", item_key, "already here"});

  Result<std::string> id =
      completed<std::string>([&](auto done) { upload.value()->Commit({}, std::move(done)); });
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Kind, ErrorKind::kIo);
  settle();
  EXPECT_EQ(redis_.Command({"GET", item_key}).Text, "already here");
  EXPECT_EQ(redis_.Keys("test:*"), std::vector<std::string>{item_key});
}

// The private key of an upload that goes between two pieces: the next APPEND would begin a
// fresh key holding only the rest, which must never be committed as the whole item.
// A body that arrives in small pieces, as a proxy forwards it, reaches Redis in pieces of at least
// kPieceSize: every command that grows the string costs Redis a copy of it.
TEST_F(RedisStoreTest, SmallPiecesAreGatheredIntoOneCommandPerPiece) {
  auto calls = [this](std::string_view command) {
    std::string stats = redis_.Command({"INFO", "commandstats"}).Text;
    std::string field = "cmdstat_" + std::string(command) + ":calls=";
    std::size_t at = stats.find(field);
    return at == std::string::npos ? 0L : std::atol(stats.c_str() + at + field.size());
  };
  std::mt19937 generator(5);
  const std::string body = RandomBytes(300000, generator);
  ASSERT_EQ(redis_.Command({"CONFIG", "RESETSTAT"}).Text, "OK");
  Result<std::string> id = storeBody(body, 1000);
  ASSERT_TRUE(id.ok()) << id.error().Message;
  // 300000 bytes make four pieces and the rest, which goes with the commit.
  EXPECT_EQ(calls("set"), 1);
  EXPECT_EQ(calls("append"), 4);
  Result<std::string> taken = takeBody(id.value());
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  EXPECT_TRUE(taken.value() == body);
}

TEST_F(RedisStoreTest, AnUploadWhoseKeyWentBetweenPiecesFailsAndLeavesNothing) {
  enum class Disruption { kDeleted, kRestartedWithoutData };
  struct Case {
    const char* Name;
    Disruption What;
  };
  const Case cases[] = {
      {"deleted", Disruption::kDeleted},
      {"Redis restarted without its data", Disruption::kRestartedWithoutData},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Result<std::unique_ptr<Upload>> upload = begin();
    ASSERT_TRUE(upload.ok());
    const std::string first(70000, 'f');
    const std::string second(30000, 's');
    ASSERT_TRUE(completed<void>([&](auto done) {
                  upload.value()->Append({first.data(), first.size()}, std::move(done));
                }).ok());
    std::vector<std::string> keys = redis_.Keys("test:*");
    ASSERT_EQ(keys.size(), 1u);
    if (test.What == Disruption::kDeleted) {
      EXPECT_EQ(redis_.Command({"DEL", keys[0]}).Integer, 1);
    } else {
      ASSERT_TRUE(redis_.Restart());
      // The next piece finds the connection back, as it would some time later.
      Result<void> checked = Error::Internal("not tried");
      for (int attempt = 0; attempt < 100 && !checked.ok(); ++attempt) {
        settle();
        checked = completed<void>([&](auto done) { store_.Check(std::move(done)); });
      }
      ASSERT_TRUE(checked.ok()) << checked.error().Message;
    }

    Result<void> appended = completed<void>([&](auto done) {
      upload.value()->Append({second.data(), second.size()}, std::move(done));
    });
    Result<std::string> id = Error::Internal("not committed");
    if (appended.ok()) {
      id = completed<std::string>([&](auto done) { upload.value()->Commit({}, std::move(done)); });
    }
    if (appended.ok() && id.ok()) {
      ADD_FAILURE() << "stored as " << id.value();
      redis_.Command({"DEL", "test:{" + id.value() + "}"});  // So that the next case starts clean.
      continue;
    }
    const Error& error = appended.ok() ? id.error() : appended.error();
    EXPECT_EQ(error.Kind, ErrorKind::kIo);
    EXPECT_NE(error.Message.find("no longer holds the 100000 bytes"), std::string::npos)
        << error.Message;
    // The fresh key the APPEND made is gone too, and nothing is under an id.
    settle();
    EXPECT_TRUE(redis_.Keys("test:*").empty());
  }
}

const std::string kVerifier(32, '\x3e');

long long expiryOf(const TestRedis& redis, const std::string& key) {
  return redis.Command({"PEXPIRETIME", key}).Integer;
}

// The verifier key is written by the script that makes the item, with the item's own moment of
// expiry, and goes with the item's take; an item without a verifier has no such key.
TEST_F(RedisStoreTest, AVerifierKeyComesAndGoesWithItsItem) {
  using std::chrono::system_clock;
  struct Case {
    const char* Name;
    std::size_t Size;
    bool WithVerifier;
    std::optional<milliseconds> Expires;  // From now.
  };
  const Case cases[] = {
      {"small, sooner than the retention", 10, true, milliseconds(30000)},
      {"large, sooner than the retention", 100000, true, milliseconds(30000)},
      {"later than the retention", 10, true, milliseconds(3600000)},
      {"no expiry", 10, true, std::nullopt},
      {"no verifier", 10, false, milliseconds(30000)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ItemTerms terms;
    if (test.WithVerifier) terms.Verifier = kVerifier;
    if (test.Expires) terms.Expires = system_clock::now() + *test.Expires;
    const long long before =
        std::chrono::floor<milliseconds>(system_clock::now().time_since_epoch()).count();
    Result<std::unique_ptr<Upload>> upload = begin();
    ASSERT_TRUE(upload.ok());
    const std::string body(test.Size, 'b');
    ASSERT_TRUE(completed<void>([&](auto done) {
                  upload.value()->Append({body.data(), body.size()}, std::move(done));
                }).ok());
    // A body smaller than a piece waits in the upload until its commit.
    std::vector<std::string> keys = redis_.Keys("test:*");
    ASSERT_EQ(keys.size(), test.Size < kPieceSize ? 0u : 1u);
    if (!keys.empty()) {
      EXPECT_TRUE(keys[0].ends_with("}:upload")) << keys[0];
    }

    Result<std::string> id =
        completed<std::string>([&](auto done) { upload.value()->Commit(terms, std::move(done)); });
    ASSERT_TRUE(id.ok()) << id.error().Message;
    const std::string item = "test:{" + id.value() + "}";
    const std::string verifier = item + ":verifier";
    if (!test.WithVerifier) {
      EXPECT_EQ(redis_.Keys("test:*"), std::vector<std::string>{item});
    } else {
      EXPECT_EQ(redis_.Keys("test:*"), (std::vector<std::string>{item, verifier}));
      EXPECT_EQ(redis_.Command({"GET", verifier}).Text, kVerifier);
      EXPECT_EQ(expiryOf(redis_, verifier), expiryOf(redis_, item));
    }
    // The sender's moment when it is sooner than the retention, the retention otherwise.
    const long long expires = expiryOf(redis_, item);
    if (test.Expires && *test.Expires < milliseconds(60000)) {
      EXPECT_EQ(expires,
                std::chrono::floor<milliseconds>(terms.Expires->time_since_epoch()).count());
    } else {
      EXPECT_GE(expires, before + 60000);
      EXPECT_LE(
          expires,
          std::chrono::floor<milliseconds>(system_clock::now().time_since_epoch()).count() + 60000);
    }

    Result<std::string> taken = takeBody(id.value(), kVerifier);
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_TRUE(taken.value() == body);
    settle();
    EXPECT_TRUE(redis_.Keys("test:*").empty());
  }
}

// A commit that does not make its item writes no verifier either.
TEST_F(RedisStoreTest, ACommitThatFailsLeavesNoVerifierKey) {
  enum class Disruption { kIdTaken, kUploadKeyLost };
  for (Disruption what : {Disruption::kIdTaken, Disruption::kUploadKeyLost}) {
    Result<std::unique_ptr<Upload>> upload = begin();
    ASSERT_TRUE(upload.ok());
    const std::string piece(kPieceSize, 'n');
    ASSERT_TRUE(completed<void>([&](auto done) {
                  upload.value()->Append({piece.data(), piece.size()}, std::move(done));
                }).ok());
    std::vector<std::string> keys = redis_.Keys("test:*");
    ASSERT_EQ(keys.size(), 1u);
    std::string item_key = keys[0].substr(0, keys[0].size() - std::string(":upload").size());
    std::vector<std::string> left;
    if (what == Disruption::kIdTaken) {
      redis_.Command({"SET", item_key, "already here"});
      left = {item_key};
    } else {
      redis_.Command({"DEL", keys[0]});
    }
    Result<std::string> id = completed<std::string>([&](auto done) {
      upload.value()->Commit({kVerifier, std::nullopt}, std::move(done));
    });
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Kind, ErrorKind::kIo);
    settle();
    EXPECT_EQ(redis_.Keys("test:*"), left);
    redis_.Command({"DEL", item_key});
  }
}

// The commit checks the length as well: a key that lost its bytes after the last piece, and was
// made again by someone else's write, is not committed.
TEST_F(RedisStoreTest, CommitRefusesAnUploadKeyOfAnotherLength) {
  Result<std::unique_ptr<Upload>> upload = begin();
  ASSERT_TRUE(upload.ok());
  const std::string piece(kPieceSize, 'p');
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(completed<void>([&](auto done) {
                  upload.value()->Append({piece.data(), piece.size()}, std::move(done));
                }).ok());
  }
  std::vector<std::string> keys = redis_.Keys("test:*");
  ASSERT_EQ(keys.size(), 1u);
  redis_.Command({"SET", keys[0], "the rest only"});
  Result<std::string> id =
      completed<std::string>([&](auto done) { upload.value()->Commit({}, std::move(done)); });
  ASSERT_FALSE(id.ok()) << "stored as " << id.value();
  EXPECT_EQ(id.error().Kind, ErrorKind::kIo);
  EXPECT_NE(id.error().Message.find("no longer holds the 131072 bytes"), std::string::npos)
      << id.error().Message;
  settle();
  EXPECT_TRUE(redis_.Keys("test:*").empty());
}

// A take sent but not answered within the reply timeout may still be run by Redis: the error
// says the take timed out and that the item may be gone, rather than only that Redis is away.
TEST_F(RedisStoreTest, ATakeWithoutAReplyInTimeSaysItTimedOutAndTheItemMayBeGone) {
  Result<std::string> id = storeBody("waiting");
  ASSERT_TRUE(id.ok()) << id.error().Message;
  RedisStore::Options impatient = options();
  impatient.ReplyTimeout = milliseconds(300);
  RedisStore store(impatient);
  store.AttachEventLoop(loop_);
  ASSERT_EQ(redis_.Command({"CLIENT", "PAUSE", "1500", "ALL"}).Text, "OK");
  auto taken = completed<std::unique_ptr<TakenItem>>(
      [&](auto done) { store.Take(id.value(), {}, std::move(done)); });
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Kind, ErrorKind::kIo);
  EXPECT_NE(taken.error().Message.find("no reply within 300 ms; the take timed out, and Redis may "
                                       "still have run it: the item may be gone"),
            std::string::npos)
      << taken.error().Message;
}

TEST_F(RedisStoreTest, ALargeTakeHoldsAPrivateKeyUntilItIsRead) {
  std::mt19937 generator(4);
  std::string body = RandomBytes(200000, generator);
  Result<std::string> id = storeBody(body);
  ASSERT_TRUE(id.ok()) << id.error().Message;
  {
    auto taken = completed<std::unique_ptr<TakenItem>>(
        [&](auto done) { store_.Take(id.value(), {}, std::move(done)); });
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken.value()->Size(), 200000);
    std::string key = "test:{" + id.value() + "}:take";
    EXPECT_EQ(redis_.Keys("test:*"), std::vector<std::string>{key});
    long long left = redis_.Command({"PTTL", key}).Integer;
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 400);
    // A second take finds nothing while the first still reads.
    Result<std::string> second = takeBody(id.value());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Kind, ErrorKind::kNotFound);
  }
  settle();
  EXPECT_TRUE(redis_.Keys("test:*").empty());
}

TEST_F(RedisStoreTest, KeysOfOtherKindsAreReadErrorsAndStay) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  redis_.Command({"RPUSH", "test:{" + id + "}", "not a string"});
  Result<std::string> taken = takeBody(id);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Kind, ErrorKind::kIo);
  EXPECT_EQ(redis_.Command({"LLEN", "test:{" + id + "}"}).Integer, 1);
}

TEST_F(RedisStoreTest, FailsWhileRedisIsAwayAndRecoversWithoutHelp) {
  Result<std::string> before = storeBody("before");
  ASSERT_TRUE(before.ok()) << before.error().Message;
  EXPECT_TRUE(completed<void>([&](auto done) { store_.Check(std::move(done)); }).ok());

  redis_.Kill();
  Result<std::string> stored = storeBody("while away");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().Kind, ErrorKind::kIo);
  EXPECT_NE(stored.error().Message.find("Redis at " + ShownUrl(options().Url)), std::string::npos)
      << stored.error().Message;
  Result<std::string> taken = takeBody(before.value());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Kind, ErrorKind::kIo);
  Result<void> checked = completed<void>([&](auto done) { store_.Check(std::move(done)); });
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().Kind, ErrorKind::kUnavailable);

  ASSERT_TRUE(redis_.Restart());
  Result<std::string> after = Error::Internal("not tried");
  for (int attempt = 0; attempt < 100 && !after.ok(); ++attempt) {
    after = storeBody("after");
    if (!after.ok()) {
      loop_.restart();
      loop_.run_for(milliseconds(100));
    }
  }
  ASSERT_TRUE(after.ok()) << after.error().Message;
  Result<std::string> back = takeBody(after.value());
  ASSERT_TRUE(back.ok()) << back.error().Message;
  EXPECT_EQ(back.value(), "after");
}

TEST_F(RedisStoreTest, AThreadWithoutALoopIsRefused) {
  std::optional<Result<std::unique_ptr<Upload>>> outcome;
  std::thread([&] {
    store_.BeginUpload(
        [&](Result<std::unique_ptr<Upload>> result) { outcome.emplace(std::move(result)); });
  }).join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->ok());
}

}  // namespace
}  // namespace glimra::store
