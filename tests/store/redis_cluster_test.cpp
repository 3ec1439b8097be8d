// The Redis store against a Redis Cluster of three masters and three replicas on loopback: the
// one the tests of this program share (test_support/redis_cluster.hpp), or, for a test that
// kills or stops nodes or moves many slots, one of the test's own.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/drop_facts.hpp"
#include "store/item_id.hpp"
#include "store/key_slot.hpp"
#include "store/redis_store.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_cluster.hpp"
#include "test_support/store_calls.hpp"

namespace glimra::store {
namespace {

using std::chrono::milliseconds;

// Stores `body` through `store`, attached to `loop` on this thread, and gives its id.
Result<std::string> storeOn(boost::asio::io_context& loop, Store& store, std::string_view body) {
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
Result<std::string> takeOn(boost::asio::io_context& loop, Store& store, std::string_view id) {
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

// Marks the slots of `move` as moving and sends their keys over at once.
void beginMove(const SlotMove& move) {
  ASSERT_EQ(move.Mark(), "");
  std::size_t moved = 0;
  ASSERT_EQ(move.MoveKeys(100, milliseconds(0), moved), "");
  ASSERT_GT(moved, 0u);
}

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
  auto first = CompletedOnLoop<std::size_t>(loop, [&](auto done) {
    taken.value()->Read({contents.data(), contents.size()}, std::move(done));
  });
  ASSERT_TRUE(first.ok() && first.value() == contents.size());
  SlotMove asked(cluster_, {KeySlot(itemKey(in_pieces.value()))});
  beginMove(asked);
  std::vector<char> piece(65536);
  while (true) {
    auto count = CompletedOnLoop<std::size_t>(loop, [&](auto done) {
      taken.value()->Read({piece.data(), piece.size()}, std::move(done));
    });
    ASSERT_TRUE(count.ok()) << count.error().Message;
    if (count.value() == 0) break;
    contents.append(piece.data(), count.value());
  }
  EXPECT_TRUE(contents == large);
  taken.value().reset();  // Deletes the private key, on the target too.
  loop.restart();
  loop.run_for(milliseconds(100));
  EXPECT_EQ(asked.Finish(), "");

  // TRYAGAIN: the take script names keys the target lacks while the slot moves; the move ends
  // 300 ms after the take starts, and the take then goes through.
  SlotMove tried(cluster_, {KeySlot(itemKey(retried.value()))});
  beginMove(tried);
  std::thread finisher([&tried] {
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(tried.Finish(), "");
  });
  Result<std::string> taken_after_tries = takeOn(loop, store, retried.value());
  finisher.join();
  ASSERT_TRUE(taken_after_tries.ok()) << taken_after_tries.error().Message;
  EXPECT_EQ(taken_after_tries.value(), "tried again");

  // MOVED: the slot moved whole before the take.
  SlotMove whole(cluster_, {KeySlot(itemKey(moved.value()))});
  beginMove(whole);
  EXPECT_EQ(whole.Finish(), "");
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

// A count from the INFO of the node on `port`: the number after `field` (such as
// "errorstat_ASK:count="), or 0 when the node has not counted any yet.
long long infoCount(int port, const std::string& section, const std::string& field) {
  std::string info = RedisCommandAt(port, {"INFO", section}).Text;
  std::size_t at = info.find(field);
  return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + field.size());
}

// What the stores of a load have done: every upload acknowledged, with what each store's take
// of it gave ("whole", "not found", or what went wrong), and every upload that failed.
struct Ledger {
  struct Item {
    std::string Id;
    std::string Body;
    std::array<std::string, 2> Taken;
  };
  std::mutex Lock;
  std::deque<Item> Items;
  std::vector<std::string> FailedUploads;
};

// Uploads and takes, round after round, through `store` on an event loop of the calling thread:
// each round stores one item, small or in pieces, and takes the next two items of the ledger that
// this store has not tried yet, leaving the last `kBacklog` untried, so that items wait in Redis
// for a while and both stores of the load try to take every item. Stops after `kMostRounds`
// rounds or once `stop` is set, then, once the other store has stopped too, takes what it has not
// tried yet.
void runLoad(RedisStore& store, int which, const std::atomic<bool>& stop, std::atomic<int>& rounds,
             Ledger& ledger, std::barrier<>& stopped) {
  constexpr int kMostRounds = 3000;
  constexpr std::size_t kBacklog = 150;
  const std::size_t sizes[] = {1000, 150000, 40, 70000};
  std::mt19937 generator(static_cast<unsigned>(which) + 31);
  const std::string filler = RandomBytes(150000, generator);
  boost::asio::io_context loop;
  store.AttachEventLoop(loop);
  std::size_t next = 0;
  // Takes the next item this store has not tried, unless no more than `backlog` are left; false
  // when it did not.
  auto takeNext = [&](std::size_t backlog) {
    std::string id;
    std::string body;
    {
      std::lock_guard lock(ledger.Lock);
      if (next + backlog >= ledger.Items.size()) return false;
      id = ledger.Items[next].Id;
      body = ledger.Items[next].Body;
    }
    Result<std::string> taken = takeOn(loop, store, id);
    std::string outcome = taken.ok() && taken.value() == body          ? "whole"
                          : taken.ok()                                 ? "wrong bytes"
                          : taken.error().Kind == ErrorKind::kNotFound ? "not found"
                                                                       : taken.error().Message;
    std::lock_guard lock(ledger.Lock);
    ledger.Items[next++].Taken[static_cast<std::size_t>(which)] = outcome;
    return true;
  };
  for (int round = 0; round < kMostRounds && !stop; ++round) {
    // A body of its own for each item, so that one item's bytes never pass for another's.
    std::string body = "store " + std::to_string(which) + ", round " + std::to_string(round) + ":";
    body.append(filler, 0, sizes[round % 4]);
    Result<std::string> id = storeOn(loop, store, body);
    {
      std::lock_guard lock(ledger.Lock);
      if (id.ok()) {
        ledger.Items.push_back({id.value(), body, {}});
      } else {
        ledger.FailedUploads.push_back(id.error().Message);
      }
    }
    for (int take = 0; take < 2 && takeNext(kBacklog); ++take) {
    }
    ++rounds;
  }
  stopped.arrive_and_wait();
  while (takeNext(0)) {
  }
  loop.restart();
  loop.run_for(milliseconds(100));
}

// Slots moved while two stores, each on an event loop of its own thread as two daemons would
// be, upload and take without pause: every item acknowledged is taken exactly once and whole,
// whether it was stored, taken or read before, while or after its slot moved. The move is the
// same as an operator's, of a range of slots at once so that enough of the random ids land in
// it, with the keys sent over one at a time. The nodes' own counts show that the stores met
// ASK (while the slots moved) and MOVED (after). A cluster of its own, since the move changes
// which master owns what.
TEST(RedisClusterUnderLoad, EveryItemOutOnceWhileSlotsMove) {
  TestRedisCluster cluster;
  if (cluster.Skipped()) GTEST_SKIP() << cluster.Reason();
  ASSERT_TRUE(cluster.Ready()) << cluster.Reason();
  RedisStore::Options options;
  options.Url = ParseRedisUrl(cluster.Url()).value();
  options.Prefix = "load:";
  options.Retention = milliseconds(60000);
  // Long enough for a commit that waits out a move with TRYAGAIN.
  options.PrivateExpiry = milliseconds(10000);
  options.ReplyTimeout = milliseconds(5000);
  RedisStore first(options);
  RedisStore second(options);

  // The first 2000 slots of a master, an eighth of all: about that share of the load lands in
  // them while they move.
  std::vector<int> slots = cluster.SlotsOf(cluster.MasterPorts().front());
  ASSERT_GE(slots.size(), 2000u);
  slots.resize(2000);
  SlotMove move(cluster, slots);
  auto counts = [&] {
    return std::array<long long, 4>{
        infoCount(move.Source(), "errorstats", "errorstat_ASK:count="),
        infoCount(move.Target(), "commandstats", "cmdstat_asking:calls="),
        infoCount(move.Source(), "errorstats", "errorstat_MOVED:count=") +
            infoCount(move.Target(), "errorstats", "errorstat_MOVED:count="),
        infoCount(move.Source(), "errorstats", "errorstat_TRYAGAIN:count=") +
            infoCount(move.Target(), "errorstats", "errorstat_TRYAGAIN:count=")};
  };

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, 2> rounds{};
  std::barrier<> stopped(2);
  std::thread one(runLoad, std::ref(first), 0, std::cref(stop), std::ref(rounds[0]),
                  std::ref(ledger), std::ref(stopped));
  std::thread other(runLoad, std::ref(second), 1, std::cref(stop), std::ref(rounds[1]),
                    std::ref(ledger), std::ref(stopped));
  // Waits until each store has done `more` rounds past `from`, for at most 60 seconds.
  auto awaitRounds = [&](std::array<int, 2> from, int more) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rounds[0] < from[0] + more || rounds[1] < from[1] + more) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  };

  // Once each store has a backlog of items waiting to be taken, some of them in the slots.
  awaitRounds({0, 0}, 100);
  std::array<long long, 4> before = counts();
  std::string marked = move.Mark();
  std::size_t keys_moved = 0;
  std::string sent = marked.empty() ? move.MoveKeys(2, milliseconds(10), keys_moved) : "";
  // The stores may have spent the move waiting out TRYAGAIN, on takes and commits of items in the
  // slots; now that the source holds none of the slots' keys, their next tries meet ASK. The move
  // ends once one has, or after a second: the tries of a command go on for a few seconds only.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (infoCount(move.Source(), "errorstats", "errorstat_ASK:count=") == before[0] &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::string finished = sent.empty() && marked.empty() ? move.Finish() : "";
  awaitRounds({rounds[0], rounds[1]}, 60);
  stop = true;
  one.join();
  other.join();
  std::array<long long, 4> after = counts();
  EXPECT_EQ(marked, "");
  EXPECT_EQ(sent, "");
  EXPECT_EQ(finished, "");

  std::size_t in_moved_slots = 0;
  std::vector<std::string> faults;
  for (const Ledger::Item& item : ledger.Items) {
    int slot = KeySlot("load:{" + item.Id + "}");
    if (std::binary_search(slots.begin(), slots.end(), slot)) ++in_moved_slots;
    const auto& [by_first, by_second] = item.Taken;
    bool once = (by_first == "whole" && by_second == "not found") ||
                (by_first == "not found" && by_second == "whole");
    if (!once) faults.push_back(item.Id + ": " + by_first + " / " + by_second);
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " items not taken exactly once, first "
                              << faults.front();
  ASSERT_GT(in_moved_slots, 0u);
  EXPECT_GT(keys_moved, 0u);
  EXPECT_GT(after[0], before[0]) << "no ASK";
  EXPECT_GT(after[1], before[1]) << "no ASKING";
  EXPECT_GT(after[2], before[2]) << "no MOVED";
  for (int slot : {slots.front(), slots.back()}) EXPECT_EQ(cluster.OwnerOf(slot), move.Target());
  EXPECT_TRUE(cluster.Keys("load:*").empty());
  EXPECT_TRUE(cluster.WaitUntilOk(std::chrono::seconds(10)));
  // A failed upload is not acknowledged, and so no fault; how many there were shows how well
  // the stores rode out the move.
  ::testing::Test::RecordProperty("items_acknowledged", static_cast<int>(ledger.Items.size()));
  ::testing::Test::RecordProperty("items_in_moved_slots", static_cast<int>(in_moved_slots));
  ::testing::Test::RecordProperty("uploads_failed", static_cast<int>(ledger.FailedUploads.size()));
  ::testing::Test::RecordProperty("keys_moved", static_cast<int>(keys_moved));
  std::cout << "slots moved under load: " << ledger.Items.size() << " items acknowledged, "
            << in_moved_slots << " in the moved slots, " << ledger.FailedUploads.size()
            << " uploads failed" << (ledger.FailedUploads.empty() ? "" : ", first: ")
            << (ledger.FailedUploads.empty() ? "" : ledger.FailedUploads.front()) << "; "
            << keys_moved << " keys moved; ASK " << after[0] - before[0] << ", ASKING "
            << after[1] - before[1] << ", MOVED " << after[2] - before[2] << ", TRYAGAIN "
            << after[3] - before[3] << "\n";
}

// Without a wait for a replica, replication is asynchronous: a master killed right after its
// last acknowledged upload may take with it what its replica had not received yet. What must
// hold all the same: no item comes back other than whole, none comes back twice, and the store
// serves on once the replica has taken the master's place. How many acknowledged items were
// lost is reported, not asserted: it depends on how far replication lagged.
TEST(RedisClusterFailover, WithoutReplicaWaitNoItemComesBackBrokenOrTwice) {
  TestRedisCluster cluster(milliseconds(1000));
  if (cluster.Skipped()) GTEST_SKIP() << cluster.Reason();
  ASSERT_TRUE(cluster.Ready()) << cluster.Reason();
  RedisStore::Options options;
  options.Url = ParseRedisUrl(cluster.Url()).value();
  options.Prefix = "async:";
  options.ReplyTimeout = milliseconds(2000);
  RedisStore store(options);
  boost::asio::io_context loop;
  store.AttachEventLoop(loop);

  std::mt19937 generator(23);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 60; ++i) {
    std::string body =
        RandomBytes(i % 3 == 0 ? 150000 : 100 + static_cast<std::size_t>(i), generator);
    Result<std::string> id = storeOn(loop, store, body);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    items.emplace_back(id.value(), body);
  }
  // The master of the last item, killed at once.
  int killed = cluster.OwnerOf(KeySlot("async:{" + items.back().first + "}"));
  std::vector<int> killed_slots = cluster.SlotsOf(killed);
  cluster.Kill(killed);
  std::size_t on_killed = 0;
  for (const auto& [id, body] : items) {
    on_killed +=
        std::binary_search(killed_slots.begin(), killed_slots.end(), KeySlot("async:{" + id + "}"));
  }

  auto promoted = [&] {
    std::vector<int> masters = cluster.MasterPorts();
    return masters.size() == 3 && std::count(masters.begin(), masters.end(), killed) == 0;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!promoted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(promoted());
  ASSERT_TRUE(cluster.WaitUntilOk(std::chrono::seconds(20)));

  // Takes `id`, trying again while the store learns the new map from the commands that find the
  // old master gone.
  auto take = [&](const std::string& id) {
    Result<std::string> taken = Error::Io("not tried");
    for (int attempt = 0; attempt < 50; ++attempt) {
      taken = takeOn(loop, store, id);
      if (taken.ok() || taken.error().Kind != ErrorKind::kIo ||
          taken.error().Message.find(" is unavailable: ") == std::string::npos) {
        break;
      }
      loop.restart();
      loop.run_for(milliseconds(100));
    }
    return taken;
  };
  std::size_t lost = 0;
  std::vector<std::string> faults;
  for (const auto& [id, body] : items) {
    Result<std::string> taken = take(id);
    if (!taken.ok() && taken.error().Kind == ErrorKind::kNotFound) {
      ++lost;
    } else if (!taken.ok() || taken.value() != body) {
      faults.push_back(id + ": " + (taken.ok() ? "wrong bytes" : taken.error().Message));
    }
    Result<std::string> again = take(id);
    if (again.ok() || again.error().Kind != ErrorKind::kNotFound) {
      faults.push_back(id +
                       " taken again: " + (again.ok() ? "it came back" : again.error().Message));
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first " << faults.front();
  ::testing::Test::RecordProperty("items_acknowledged", static_cast<int>(items.size()));
  ::testing::Test::RecordProperty("items_on_the_killed_master", static_cast<int>(on_killed));
  ::testing::Test::RecordProperty("acknowledged_items_lost", static_cast<int>(lost));
  std::cout << "failover without a replica wait: " << lost << " of " << items.size()
            << " acknowledged items lost, " << on_killed << " of them on the killed master\n";

  // The store serves on, on every master, the promoted replica too.
  for (int i = 0; i < 20; ++i) {
    std::string body = "after the failover " + std::to_string(i);
    Result<std::string> id = storeOn(loop, store, body);
    ASSERT_TRUE(id.ok()) << id.error().Message;
    Result<std::string> taken = takeOn(loop, store, id.value());
    ASSERT_TRUE(taken.ok()) << taken.error().Message;
    EXPECT_EQ(taken.value(), body);
  }
  loop.restart();
  loop.run_for(milliseconds(100));
  EXPECT_TRUE(cluster.Keys("async:*").empty());
}

// With a wait for a replica, the WAIT goes to the node that ran the commit, even when that is
// not the node the store's map names. Here the commit is sent on by ASK: the target of a moving
// slot has taken it, but, busy with a script, has not told the other nodes yet, so the source
// still migrates the slot (as in the moment between an operator's last two steps). The
// target's replica is stopped, so no replica can have the item and the commit must fail; the
// source's replica, had the WAIT gone there, would have answered at once. A cluster of its own,
// since a replica is stopped and slots move.
TEST(RedisClusterReplicaWait, WaitsOnTheNodeThatRanTheCommit) {
  TestRedisCluster cluster;
  if (cluster.Skipped()) GTEST_SKIP() << cluster.Reason();
  ASSERT_TRUE(cluster.Ready()) << cluster.Reason();
  RedisStore::Options options;
  options.Url = ParseRedisUrl(cluster.Url()).value();
  options.Prefix = "wait:";
  options.ReplyTimeout = milliseconds(5000);
  options.ReplicaWait = milliseconds(300);
  RedisStore store(options);
  boost::asio::io_context loop;
  store.AttachEventLoop(loop);

  // An eighth of the slots, so that an upload soon lands in them.
  std::vector<int> slots = cluster.SlotsOf(cluster.MasterPorts().front());
  ASSERT_GE(slots.size(), 2000u);
  slots.resize(2000);
  SlotMove move(cluster, slots);
  ASSERT_EQ(move.Mark(), "");
  int replica = cluster.ReplicaOf(move.Target());
  ASSERT_NE(replica, 0);

  // Uploads begun until one lands in the moving slots: its key is then on the target, where the
  // source sent its piece on by ASK.
  // A whole piece, so that it goes to Redis at once rather than wait in the upload for more.
  const std::string piece(kPieceSize, 'm');
  std::unique_ptr<Upload> upload;
  int slot = -1;
  for (int i = 0; i < 200 && slot < 0; ++i) {
    auto begun = CompletedOnLoop<std::unique_ptr<Upload>>(
        loop, [&](auto done) { store.BeginUpload(std::move(done)); });
    ASSERT_TRUE(begun.ok());
    ASSERT_TRUE(CompletedOnLoop<void>(loop, [&](auto done) {
                  begun.value()->Append({piece.data(), piece.size()}, std::move(done));
                }).ok());
    for (const std::string& key : RedisCommandAt(move.Target(), {"KEYS", "wait:*"}).Elements) {
      if (std::binary_search(slots.begin(), slots.end(), KeySlot(key))) slot = KeySlot(key);
    }
    if (slot >= 0) upload = std::move(begun.value());
  }
  ASSERT_GE(slot, 0);
  loop.restart();
  loop.run_for(milliseconds(100));  // The abandoned uploads' keys are deleted.

  // The target takes the slot and at once runs a script for 1.5 seconds; the news that it owns
  // the slot goes out to the other nodes only after that.
  constexpr std::string_view kBusy = R"(
local function now() local t = redis.call('TIME') return t[1] * 1000000 + t[2] end
local start = now()
while now() - start < 1500000 do end
return 1)";
  std::string target_id = RedisCommandAt(move.Target(), {"CLUSTER", "MYID"}).Text;
  cluster.Pause(replica);
  std::vector<RedisAnswer> taken_over;
  std::thread busy([&] {
    taken_over = RedisCommandsAt(move.Target(),
                                 {{"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", target_id},
                                  {"EVAL", std::string(kBusy), "0"}});
  });
  std::this_thread::sleep_for(milliseconds(300));
  auto id =
      CompletedOnLoop<std::string>(loop, [&](auto done) { upload->Commit({}, std::move(done)); });
  busy.join();
  cluster.Resume(replica);
  ASSERT_EQ(taken_over.size(), 2u);
  EXPECT_EQ(taken_over[0].Text, "OK");
  ASSERT_FALSE(id.ok()) << "acknowledged while the replica of the node that has it was stopped";
  EXPECT_NE(id.error().Message.find("no replica acknowledged the item"), std::string::npos)
      << id.error().Message;

  std::size_t moved = 0;
  EXPECT_EQ(move.MoveKeys(100, milliseconds(0), moved), "");
  EXPECT_EQ(move.Finish(), "");
  loop.restart();
  loop.run_for(milliseconds(100));
  EXPECT_TRUE(cluster.Keys("wait:*").empty());
}

}  // namespace
}  // namespace glimra::store
