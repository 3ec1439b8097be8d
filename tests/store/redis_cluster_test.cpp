// The Redis store against a Redis Cluster of three masters and three replicas on loopback, the
// one the tests of this program share (test_support/redis_cluster.hpp).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "store/item_id.hpp"
#include "store/key_slot.hpp"
#include "store/redis_store.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_cluster.hpp"
#include "test_support/store_calls.hpp"

namespace glimra::store {
namespace {

using std::chrono::milliseconds;

// A store on the shared cluster, driven by an event loop of the test's thread.
class RedisClusterStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (cluster_.Skipped()) GTEST_SKIP() << cluster_.Reason();
    ASSERT_TRUE(cluster_.Ready()) << cluster_.Reason();
  }

  // A prefix of each test's own, so that tests sharing the cluster never see each other's keys.
  std::string prefix() const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":";
  }

  RedisStore::Options options(const std::string& url) const {
    RedisStore::Options options;
    options.Url = ParseRedisUrl(url).value();
    options.Prefix = prefix();
    options.Retention = milliseconds(60000);
    options.PrivateExpiry = milliseconds(2000);
    options.ReplyTimeout = milliseconds(2000);
    return options;
  }

  // Stores `body` through `store`, attached to `loop` on this thread, and gives its id.
  static Result<std::string> storeOn(boost::asio::io_context& loop, Store& store,
                                     std::string_view body) {
    auto upload = CompletedOnLoop<std::unique_ptr<Upload>>(
        loop, [&](auto done) { store.BeginUpload(std::move(done)); });
    if (!upload.ok()) return upload.error();
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      std::string_view part = body.substr(at, 65536);
      auto appended = CompletedOnLoop<void>(loop, [&](auto done) {
        upload.value()->Append({part.data(), part.size()}, std::move(done));
      });
      if (!appended.ok()) return appended.error();
    }
    return CompletedOnLoop<std::string>(
        loop, [&](auto done) { upload.value()->Commit({}, std::move(done)); });
  }

  // Takes `id` through `store` and reads all of it.
  static Result<std::string> takeOn(boost::asio::io_context& loop, Store& store,
                                    std::string_view id) {
    auto taken = CompletedOnLoop<std::unique_ptr<TakenItem>>(
        loop, [&](auto done) { store.Take(id, {}, std::move(done)); });
    if (!taken.ok()) return taken.error();
    std::string contents;
    std::vector<char> piece(65536);
    while (true) {
      auto count = CompletedOnLoop<std::size_t>(loop, [&](auto done) {
        taken.value()->Read({piece.data(), piece.size()}, std::move(done));
      });
      if (!count.ok()) return count.error();
      if (count.value() == 0) break;
      contents.append(piece.data(), count.value());
    }
    return contents;
  }

  std::string itemKey(const std::string& id) const { return prefix() + "{" + id + "}"; }

  TestRedisCluster& cluster_ = SharedRedisCluster();
};

// The slot of a key is the one the cluster itself gives, tag or no tag.
TEST_F(RedisClusterStore, KeySlotIsTheSlotTheClusterGives) {
  std::mt19937 generator(7);
  std::vector<std::string> keys = {"123456789", "foo{}{bar}", "foo{{bar}}zap", "{", "}{", "",
                                   "glimra:{abc}:take"};
  for (int i = 0; i < 20; ++i) keys.push_back("glimra:{" + std::to_string(generator()) + "}");
  for (const std::string& key : keys) {
    RedisAnswer slot = RedisCommandAt(cluster_.Ports()[0], {"CLUSTER", "KEYSLOT", key});
    ASSERT_EQ(slot.Type, REDIS_REPLY_INTEGER) << key;
    EXPECT_EQ(KeySlot(key), slot.Integer) << key;
  }
}

// Items land on every master, by their ids' slots, and come back whole from each.
TEST_F(RedisClusterStore, ItemsSpreadOverEveryMasterAndComeBack) {
  boost::asio::io_context loop;
  RedisStore store(options(cluster_.Url(cluster_.Ports()[0])));
  store.AttachEventLoop(loop);
  std::mt19937 generator(5);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 60; ++i) {
    std::string body = RandomBytes(i % 3 == 0 ? 70000 : 100, generator);
    Result<std::string> id = storeOn(loop, store, body);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    items.emplace_back(id.value(), body);
  }
  // Of 60 random slots, a master that owns a third of them holds fewer than 5 about once in
  // 100000 runs.
  std::vector<std::pair<int, std::size_t>> per_master = cluster_.KeysPerMaster(prefix() + "*");
  ASSERT_EQ(per_master.size(), 3u);
  std::size_t total = 0;
  for (const auto& [port, count] : per_master) {
    EXPECT_GE(count, 5u) << "master on port " << port;
    total += count;
  }
  EXPECT_EQ(total, 60u);
  for (const auto& [id, body] : items) {
    Result<std::string> taken = takeOn(loop, store, id);
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_TRUE(taken.value() == body) << id;
  }
  loop.restart();
  loop.run_for(milliseconds(100));
  EXPECT_TRUE(cluster_.Keys(prefix() + "*").empty());
}

// A store whose only seed is a replica learns the map from it and works as well.
TEST_F(RedisClusterStore, StartsFromAReplicaAsItsSeed) {
  std::vector<int> masters = cluster_.MasterPorts();
  int replica = 0;
  for (int port : cluster_.Ports()) {
    if (std::find(masters.begin(), masters.end(), port) == masters.end()) replica = port;
  }
  ASSERT_NE(replica, 0);
  boost::asio::io_context loop;
  RedisStore store(options(cluster_.Url(replica)));
  store.AttachEventLoop(loop);
  for (int i = 0; i < 10; ++i) {
    std::string body = "item " + std::to_string(i);
    Result<std::string> id = storeOn(loop, store, body);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    Result<std::string> taken = takeOn(loop, store, id.value());
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_EQ(taken.value(), body);
  }
  EXPECT_TRUE(CompletedOnLoop<void>(loop, [&](auto done) { store.Check(std::move(done)); }).ok());
}

// A move of the slot of a key from the master that owns it to another, begun and finished as
// an operator's tool would: the target imports the slot, the source migrates it, the slot's keys
// go over with MIGRATE, and every master is then told the slot is the target's.
class SlotMove {
 public:
  SlotMove(const TestRedisCluster& cluster, std::string_view key)
      : masters_(cluster.MasterPorts()), slot_(std::to_string(KeySlot(key))) {
    source_ = cluster.OwnerOf(KeySlot(key));
    target_ = masters_[0] != source_ ? masters_[0] : masters_[1];
    source_id_ = RedisCommandAt(source_, {"CLUSTER", "MYID"}).Text;
    target_id_ = RedisCommandAt(target_, {"CLUSTER", "MYID"}).Text;
  }

  // Marks the slot as moving and sends its keys over.
  void Begin() const {
    EXPECT_EQ(RedisCommandAt(target_, {"CLUSTER", "SETSLOT", slot_, "IMPORTING", source_id_}).Text,
              "OK");
    EXPECT_EQ(RedisCommandAt(source_, {"CLUSTER", "SETSLOT", slot_, "MIGRATING", target_id_}).Text,
              "OK");
    std::vector<std::string> keys =
        RedisCommandAt(source_, {"CLUSTER", "GETKEYSINSLOT", slot_, "100"}).Elements;
    ASSERT_FALSE(keys.empty());
    std::vector<std::string> migrate = {
        "MIGRATE", "127.0.0.1", std::to_string(target_), "", "0", "5000", "KEYS"};
    migrate.insert(migrate.end(), keys.begin(), keys.end());
    EXPECT_EQ(RedisCommandAt(source_, migrate).Text, "OK");
  }

  // Gives the slot to the target on every master.
  void Finish() const {
    for (int port : masters_) {
      EXPECT_EQ(RedisCommandAt(port, {"CLUSTER", "SETSLOT", slot_, "NODE", target_id_}).Text, "OK")
          << port;
    }
  }

  int Target() const { return target_; }

 private:
  std::vector<int> masters_;
  std::string slot_;
  int source_ = 0;
  int target_ = 0;
  std::string source_id_;
  std::string target_id_;
};

// Slots moved under the store's feet, after it has learnt the map. While a slot moves, the source
// answers ASK for the keys it has sent over, and the target TRYAGAIN to a script whose keys are
// not all there yet; once it has moved, the source answers MOVED. The store follows each, and
// every item comes back whole.
TEST_F(RedisClusterStore, FollowsAskTryAgainAndMovedWhileSlotsMove) {
  boost::asio::io_context loop;
  RedisStore store(options(cluster_.Url()));
  store.AttachEventLoop(loop);
  std::mt19937 generator(9);
  const std::string large = RandomBytes(200000, generator);
  Result<std::string> in_pieces = storeOn(loop, store, large);
  Result<std::string> retried = storeOn(loop, store, "tried again");
  Result<std::string> moved = storeOn(loop, store, "moved for good");
  ASSERT_TRUE(in_pieces.ok() && retried.ok() && moved.ok());

  // ASK: a large item taken, its first piece read, then its private key moved; the rest is read
  // from the target.
  auto taken = CompletedOnLoop<std::unique_ptr<TakenItem>>(
      loop, [&](auto done) { store.Take(in_pieces.value(), {}, std::move(done)); });
  ASSERT_TRUE(taken.ok()) << taken.error().Message;
  std::string contents(65536, '\0');
  auto first = CompletedOnLoop<std::size_t>(
      loop, [&](auto done) { taken.value()->Read({contents.data(), contents.size()}, std::move(done)); });
  ASSERT_TRUE(first.ok() && first.value() == contents.size());
  SlotMove asked(cluster_, itemKey(in_pieces.value()));
  asked.Begin();
  std::vector<char> piece(65536);
  while (true) {
    auto count = CompletedOnLoop<std::size_t>(
        loop, [&](auto done) { taken.value()->Read({piece.data(), piece.size()}, std::move(done)); });
    ASSERT_TRUE(count.ok()) << count.error().Message;
    if (count.value() == 0) break;
    contents.append(piece.data(), count.value());
  }
  EXPECT_TRUE(contents == large);
  taken.value().reset();  // Deletes the private key, on the target too.
  loop.restart();
  loop.run_for(milliseconds(100));
  asked.Finish();

  // TRYAGAIN: the take script names keys the target lacks while the slot moves; the move ends
  // 300 ms after the take starts, and the take then goes through.
  SlotMove tried(cluster_, itemKey(retried.value()));
  tried.Begin();
  std::thread finisher([&tried] {
    std::this_thread::sleep_for(milliseconds(300));
    tried.Finish();
  });
  Result<std::string> taken_after_tries = takeOn(loop, store, retried.value());
  finisher.join();
  ASSERT_TRUE(taken_after_tries.ok()) << taken_after_tries.error().Message;
  EXPECT_EQ(taken_after_tries.value(), "tried again");

  // MOVED: the slot moved whole before the take.
  SlotMove whole(cluster_, itemKey(moved.value()));
  whole.Begin();
  whole.Finish();
  EXPECT_EQ(cluster_.OwnerOf(KeySlot(itemKey(moved.value()))), whole.Target());
  Result<std::string> taken_after_move = takeOn(loop, store, moved.value());
  ASSERT_TRUE(taken_after_move.ok()) << taken_after_move.error().Message;
  EXPECT_EQ(taken_after_move.value(), "moved for good");
  loop.restart();
  loop.run_for(milliseconds(100));
  EXPECT_TRUE(cluster_.Keys(prefix() + "*").empty());
  EXPECT_TRUE(cluster_.WaitUntilOk(std::chrono::seconds(10)));
}

// Two stores, as two daemons would have, each on an event loop of its own thread, take the same
// items at the same moment: of each pair exactly one gets the item whole, the other kNotFound.
// Small items come whole with the take, large ones are read in pieces from a private key.
TEST_F(RedisClusterStore, TwoStoresOnTwoLoopsGiveEachItemOutOnce) {
  constexpr int kRounds = 200;
  std::string url = cluster_.Url();
  RedisStore first(options(url));
  RedisStore second(options(url));
  std::mt19937 generator(11);
  const std::string bodies[] = {RandomBytes(1000, generator), RandomBytes(150000, generator)};
  std::string id;
  std::vector<int> winners(kRounds, 0);
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::barrier sync(2);
  auto taker = [&](RedisStore& store, bool uploads) {
    boost::asio::io_context loop;
    store.AttachEventLoop(loop);
    for (int round = 0; round < kRounds; ++round) {
      if (uploads) {
        Result<std::string> stored = storeOn(loop, store, bodies[round % 2]);
        id = stored.ok() ? stored.value() : std::string();
      }
      sync.arrive_and_wait();
      std::string taking = id;
      Result<std::string> taken = takeOn(loop, store, taking);
      {
        std::lock_guard lock(failures_lock);
        if (taken.ok() && taken.value() == bodies[round % 2]) {
          ++winners[static_cast<std::size_t>(round)];
        } else if (taken.ok() || taken.error().Kind != ErrorKind::kNotFound) {
          failures.push_back("round " + std::to_string(round) + ": " +
                             (taken.ok() ? "wrong bytes" : taken.error().Message));
        }
      }
      sync.arrive_and_wait();
    }
    loop.restart();
    loop.run_for(milliseconds(100));
  };
  std::thread one(taker, std::ref(first), true);
  std::thread other(taker, std::ref(second), false);
  one.join();
  other.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(std::count(winners.begin(), winners.end(), 1), kRounds);
  EXPECT_TRUE(cluster_.Keys(prefix() + "*").empty());
}

// With a wait for a replica, an acknowledged item survives the loss of its master: the master is
// killed, its replica takes its place, and every item comes back whole. A cluster of its own,
// whose nodes count one another failed after a second.
TEST(RedisClusterFailover, ItemsAReplicaAcknowledgedSurviveTheLossOfTheirMaster) {
  TestRedisCluster cluster(milliseconds(1000));
  if (cluster.Skipped()) GTEST_SKIP() << cluster.Reason();
  ASSERT_TRUE(cluster.Ready()) << cluster.Reason();
  RedisStore::Options options;
  options.Url = ParseRedisUrl(cluster.Url()).value();
  options.Prefix = "failover:";
  options.ReplyTimeout = milliseconds(2000);
  options.ReplicaWait = milliseconds(1000);
  RedisStore store(options);
  boost::asio::io_context loop;
  store.AttachEventLoop(loop);

  std::mt19937 generator(17);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 30; ++i) {
    std::string body = RandomBytes(i % 2 == 0 ? 100 : 100000, generator);
    auto upload = CompletedOnLoop<std::unique_ptr<Upload>>(
        loop, [&](auto done) { store.BeginUpload(std::move(done)); });
    ASSERT_TRUE(upload.ok());
    ASSERT_TRUE(CompletedOnLoop<void>(loop, [&](auto done) {
                  upload.value()->Append({body.data(), body.size()}, std::move(done));
                }).ok());
    auto id = CompletedOnLoop<std::string>(
        loop, [&](auto done) { upload.value()->Commit({}, std::move(done)); });
    ASSERT_TRUE(id.ok()) << id.error().Message;
    items.emplace_back(id.value(), body);
  }

  int lost = cluster.OwnerOf(KeySlot("failover:{" + items.front().first + "}"));

  // A master whose replica is gone cannot have an item acknowledged: the commit fails and the
  // item is removed.
  std::vector<int> masters = cluster.MasterPorts();
  int alone = masters[0] != lost ? masters[0] : masters[1];
  std::string replication = RedisCommandAt(alone, {"INFO", "replication"}).Text;
  std::size_t port_at = replication.find("slave0:ip=127.0.0.1,port=");
  ASSERT_NE(port_at, std::string::npos) << replication;
  cluster.Kill(std::atoi(replication.c_str() + port_at + 25));
  bool refused = false;
  std::string removed;
  for (int i = 0; i < 40 && !refused; ++i) {
    auto upload = CompletedOnLoop<std::unique_ptr<Upload>>(
        loop, [&](auto done) { store.BeginUpload(std::move(done)); });
    ASSERT_TRUE(upload.ok());
    ASSERT_TRUE(CompletedOnLoop<void>(loop, [&](auto done) {
                  upload.value()->Append({"unreplicated", 12}, std::move(done));
                }).ok());
    auto id = CompletedOnLoop<std::string>(
        loop, [&](auto done) { upload.value()->Commit({}, std::move(done)); });
    if (id.ok()) {
      EXPECT_NE(cluster.OwnerOf(KeySlot("failover:{" + id.value() + "}")), alone);
      continue;
    }
    refused = true;
    EXPECT_NE(id.error().Message.find("no replica acknowledged the item"), std::string::npos)
        << id.error().Message;
    // "Redis: the item ID was removed: ..."
    removed = id.error().Message.substr(16, 36);
  }
  ASSERT_TRUE(refused);
  loop.restart();
  loop.run_for(milliseconds(100));
  ASSERT_TRUE(IsItemId(removed)) << removed;
  EXPECT_TRUE(cluster.Keys("failover:{" + removed + "}*").empty());

  cluster.Kill(lost);
  // Waits until the replica has taken the master's place and the cluster says ok again.
  auto promoted = [&] {
    std::vector<int> masters = cluster.MasterPorts();
    return masters.size() == 3 && std::count(masters.begin(), masters.end(), lost) == 0;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!promoted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(promoted());
  ASSERT_TRUE(cluster.WaitUntilOk(std::chrono::seconds(20)));

  for (const auto& [id, body] : items) {
    // The store learns the new map from the first commands that find the old master gone.
    Result<std::unique_ptr<TakenItem>> taken = Error::Io("not tried");
    for (int attempt = 0; attempt < 50; ++attempt) {
      taken = CompletedOnLoop<std::unique_ptr<TakenItem>>(
          loop, [&](auto done) { store.Take(id, {}, std::move(done)); });
      if (taken.ok() || taken.error().Kind != ErrorKind::kIo) break;
      loop.restart();
      loop.run_for(milliseconds(100));
    }
    ASSERT_TRUE(taken.ok()) << id << ": " << taken.error().Message;
    std::string contents;
    std::vector<char> piece(65536);
    while (true) {
      auto count = CompletedOnLoop<std::size_t>(loop, [&](auto done) {
        taken.value()->Read({piece.data(), piece.size()}, std::move(done));
      });
      ASSERT_TRUE(count.ok()) << count.error().Message;
      if (count.value() == 0) break;
      contents.append(piece.data(), count.value());
    }
    EXPECT_TRUE(contents == body) << id;
  }
}

}  // namespace
}  // namespace glimra::store
