// End-to-end tests of `glimra server` with Redis as its store: real daemons in front of a
// redis-server of the test's own.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "common/drop_facts.hpp"
#include "store/item_id.hpp"
#include "test_support/daemon.hpp"
#include "test_support/process.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_cluster.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string redisSettings(const TestRedis& redis, std::string_view extra = {}) {
  std::string text = R"("max_file_size": 16777216, "store": ")" + redis.Url() + "\"";
  if (!extra.empty()) text.append(", ").append(extra);
  return text;
}

// The ids of the items visible under the default prefix: keys without anything after the tag.
std::vector<std::string> visibleItems(const TestRedis& redis) {
  std::vector<std::string> ids;
  for (const std::string& key : redis.Keys("glimra:{*")) {
    if (key.ends_with("}")) ids.push_back(key.substr(8, key.size() - 9));
  }
  return ids;
}

// Waits until the only upload in progress has in Redis all of the `size` bytes sent to it but the
// last piece; gives its key.
std::string waitForUploadKey(const TestRedis& redis, long long size) {
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> keys = redis.Keys("glimra:{*}:upload");
    // The daemon gathers what arrives into pieces: the last bytes of what was sent so far may wait
    // in it for more.
    long long held = keys.size() == 1 ? redis.Command({"STRLEN", keys[0]}).Integer : 0;
    if (held > size - static_cast<long long>(kPieceSize)) return keys[0];
    std::this_thread::sleep_for(milliseconds(20));
  }
  return {};
}

// Retries `request` for a few seconds until it gives `status`; the last response.
template <typename Request>
RawResponse retryUntil(int status, Request request) {
  RawResponse response;
  for (int attempt = 0; attempt < 150; ++attempt) {
    response = request();
    if (response.Status == status) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return response;
}

TEST(DaemonWithRedis, BannerNamesTheStoreAndThePasswordIsNeverShown) {
  TestRedis redis;
  ASSERT_TRUE(redis.Ready());
  ASSERT_EQ(redis.Command({"CONFIG", "SET", "requirepass", "hunter2"}).Text, "OK");
  std::string address = "127.0.0.1:" + std::to_string(redis.Port());
  TestDaemon daemon(R"("max_file_size": 100, "store": "redis://:hunter2@)" + address + R"(/0")");
  ASSERT_TRUE(daemon.Ready());
  std::string id = HttpRequest(daemon.Port(), "POST", "/upload", "signed in").Body;
  ASSERT_TRUE(store::IsItemId(id)) << id << daemon.Log();
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + id).Body, "signed in");
  EXPECT_EQ(daemon.Output(),
            "Glimra Daemon listening on 127.0.0.1:" + std::to_string(daemon.Port()) +
                " (Storage: uploads, MaxSize: 100 bytes, Store: redis://" + address + "/0)\n");

  // A wrong password: the store is unavailable, and the log says so without any password.
  TestDaemon refused(R"("max_file_size": 100, "store": "redis://:hunter3@)" + address + R"(/0")");
  ASSERT_TRUE(refused.Ready());
  RawResponse failed = HttpRequest(refused.Port(), "POST", "/upload", "x");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, "Storage error\n");
  EXPECT_TRUE(refused.WaitForLog("Store: Redis at redis://" + address + "/0 is unavailable: "));
  for (const std::string& text : {daemon.Output(), daemon.Log(), refused.Output(), refused.Log()}) {
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  }
}

// Whether the key `key` exists in database `database` of the Redis at the Unix socket `socket`,
// signed in with `password`; nullopt when that cannot be asked.
std::optional<bool> keyExistsOverSocket(const std::string& socket, const char* password,
                                        int database, const std::string& key) {
  std::unique_ptr<redisContext, decltype(&redisFree)> context(redisConnectUnix(socket.c_str()),
                                                              &redisFree);
  if (!context || context->err != 0) return std::nullopt;
  auto command = [&](const char* format, auto... arguments) {
    return std::unique_ptr<redisReply, decltype(&freeReplyObject)>(
        static_cast<redisReply*>(redisCommand(context.get(), format, arguments...)),
        &freeReplyObject);
  };
  auto signed_in = command("AUTH %s", password);
  auto selected = command("SELECT %d", database);
  auto exists = command("EXISTS %b", key.data(), key.size());
  if (!signed_in || signed_in->type == REDIS_REPLY_ERROR || !selected ||
      selected->type == REDIS_REPLY_ERROR || !exists || exists->type != REDIS_REPLY_INTEGER) {
    return std::nullopt;
  }
  return exists->integer == 1;
}

// A Redis reached only by its Unix socket: the daemon signs in with the URL's password, keeps its
// items in the URL's database, and neither its banner nor its log shows the password.
TEST(DaemonWithRedis, UnixSocketTakesPasswordAndDatabaseAndNeverShowsThePassword) {
  TempDir directory;
  TempDir output;
  std::string socket = directory.path() + "/redis.sock";
  BackgroundProcess redis(
      {GLIMRA_REDIS_SERVER, "--port", "0", "--unixsocket", socket, "--dir", directory.path(),
       "--save", "", "--appendonly", "no", "--requirepass", "hunter2", "--daemonize", "no"},
      directory.path(), output.path());
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!keyExistsOverSocket(socket, "hunter2", 0, "none") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(keyExistsOverSocket(socket, "hunter2", 0, "none").has_value()) << redis.Stderr();

  TestDaemon daemon(R"("max_file_size": 100, "store": "unix://:hunter2@)" + socket + R"(?db=3")");
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  std::string id = HttpRequest(daemon.Port(), "POST", "/upload", "over the socket").Body;
  ASSERT_TRUE(store::IsItemId(id)) << id << daemon.Log();
  EXPECT_EQ(keyExistsOverSocket(socket, "hunter2", 3, "glimra:{" + id + "}"), true);
  EXPECT_EQ(keyExistsOverSocket(socket, "hunter2", 0, "glimra:{" + id + "}"), false);
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + id).Body, "over the socket");
  EXPECT_EQ(daemon.Output(),
            "Glimra Daemon listening on 127.0.0.1:" + std::to_string(daemon.Port()) +
                " (Storage: uploads, MaxSize: 100 bytes, Store: unix://" + socket + "?db=3)\n");

  // A wrong password: uploads fail, and the log names the socket without any password.
  TestDaemon refused(R"("max_file_size": 100, "store": "unix://:hunter3@)" + socket + R"(?db=3")");
  ASSERT_TRUE(refused.Ready()) << refused.Log();
  EXPECT_EQ(HttpRequest(refused.Port(), "POST", "/upload", "x").Status, 500);
  EXPECT_TRUE(refused.WaitForLog("Store: Redis at unix://" + socket + "?db=3 is unavailable: "))
      << refused.Log();
  for (const std::string& text : {daemon.Output(), daemon.Log(), refused.Output(), refused.Log()}) {
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  }
}

TEST(DaemonWithRedis, SettingsRedisCannotUseStopStartUp) {
  struct Case {
    const char* Settings;
    const char* Complaint;
  };
  const Case cases[] = {
      {R"("store": "redis://:hunter2@localhost:99999/0")",
       "glimra.json: \"store\": expected a Redis URL, but the port must be a number from 1 to "
       "65535"},
      {R"("store": "mysql://localhost")",
       "glimra.json: \"store\": expected a Redis URL, but the URL must begin with redis://, "
       "redis+cluster:// or unix://"},
      {R"("store": "redis://localhost", "retention": "0s")",
       "glimra.json: \"retention\": expected a duration of more than zero, found \"0s\""},
  };
  for (const Case& test : cases) {
    TempDir directory;
    std::ofstream(directory.path() + "/glimra.json")
        << R"({"port": "0", "bind_address": "127.0.0.1", )" << test.Settings << "}";
    ProcessOutput output = RunProcess({GlimraBinary(), "server"}, directory.path());
    EXPECT_EQ(output.ExitStatus, 1) << test.Settings;
    EXPECT_NE(output.Stderr.find(test.Complaint), std::string::npos) << output.Stderr;
    EXPECT_EQ(output.Stderr.find("hunter2"), std::string::npos) << output.Stderr;
    EXPECT_EQ(output.Stdout, "") << test.Settings;
  }
}

// Over 200 rounds, alternately a small item (it comes whole with the take) and a large one (read
// in pieces from a private key), uploaded through one daemon and raced for by `taker_count` takers
// split over both, released together: each round exactly one gets the item whole, the others 404.
void expectOneWinnerPerItem(const TestDaemon& first, const TestDaemon& second, unsigned seed,
                            int taker_count) {
  std::mt19937 generator(seed);
  const std::string bodies[] = {RandomBytes(1000, generator), RandomBytes(150000, generator)};
  constexpr int kRounds = 200;
  int rounds_with_one_winner = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string& body = bodies[round % 2];
    std::string item =
        HttpRequest(round % 2 == 0 ? first.Port() : second.Port(), "POST", "/upload", body).Body;
    ASSERT_TRUE(store::IsItemId(item)) << item;
    std::atomic<int> winners{0};
    std::atomic<int> not_found{0};
    std::barrier start(taker_count);
    std::vector<std::thread> takers;
    for (int i = 0; i < taker_count; ++i) {
      int port = i % 2 == 0 ? first.Port() : second.Port();
      takers.emplace_back([&, port] {
        start.arrive_and_wait();
        RawResponse response = HttpRequest(port, "GET", "/download/" + item);
        if (response.Status == 200 && response.Body == body) ++winners;
        if (response.Status == 404) ++not_found;
      });
    }
    for (std::thread& taker : takers) taker.join();
    if (winners.load() == 1 && not_found.load() == taker_count - 1) ++rounds_with_one_winner;
  }
  EXPECT_EQ(rounds_with_one_winner, kRounds);
}

// Items of both kinds, the one that comes whole with the take and the one read in pieces from a
// private key, raced for by takers split over two daemons.
TEST(DaemonWithRedis, TwoDaemonsOnOneRedisGiveEachItemOutOnce) {
  TestRedis redis;
  ASSERT_TRUE(redis.Ready());
  TestDaemon first(redisSettings(redis));
  TestDaemon second(redisSettings(redis));
  ASSERT_TRUE(first.Ready());
  ASSERT_TRUE(second.Ready());

  std::string id = HttpRequest(first.Port(), "POST", "/upload", "across").Body;
  ASSERT_TRUE(store::IsItemId(id)) << id;
  RawResponse taken = HttpRequest(second.Port(), "GET", "/download/" + id);
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Body, "across");
  EXPECT_TRUE(second.WaitForLog("Item retrieved and burned: " + id + "\n"));
  EXPECT_EQ(HttpRequest(first.Port(), "GET", "/download/" + id).Status, 404);

  expectOneWinnerPerItem(first, second, 12, 8);
  // The last taken item's private key goes just after its reply.
  for (int attempt = 0; attempt < 50 && !redis.Keys("glimra:*").empty(); ++attempt) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(redis.Keys("glimra:*").empty());
}

TEST(DaemonWithRedis, ItemsExpireAfterTheRetentionWithoutASweep) {
  TestRedis redis;
  ASSERT_TRUE(redis.Ready());
  TestDaemon daemon(redisSettings(redis, R"("retention": "1s")"));
  ASSERT_TRUE(daemon.Ready());
  std::string kept = HttpRequest(daemon.Port(), "POST", "/upload", "taken in time").Body;
  std::string left = HttpRequest(daemon.Port(), "POST", "/upload", "left").Body;
  long long remaining = redis.Command({"PTTL", "glimra:{" + left + "}"}).Integer;
  EXPECT_GT(remaining, 0);
  EXPECT_LE(remaining, 1000);
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + kept).Status, 200);

  std::this_thread::sleep_for(milliseconds(1500));
  RawResponse expired = HttpRequest(daemon.Port(), "GET", "/download/" + left);
  EXPECT_EQ(expired.Status, 404);
  EXPECT_EQ(expired.Body, "File not found or already burnt\n");
  EXPECT_TRUE(redis.Keys("glimra:*").empty());
}

TEST(DaemonWithRedis, RedisAwayFailsRequestsAndItsReturnNeedsNoRestart) {
  TestRedis redis(/*append_only=*/true);
  ASSERT_TRUE(redis.Ready());
  const int admin_port = FreeLoopbackPort();
  TestDaemon daemon(redisSettings(redis, R"("admin_address": "127.0.0.1:)" +
                                             std::to_string(admin_port) + "\""));
  ASSERT_TRUE(daemon.Ready());
  std::string before = HttpRequest(daemon.Port(), "POST", "/upload", "before").Body;
  ASSERT_TRUE(store::IsItemId(before)) << before;

  // Half an upload is in Redis when it goes away.
  UniqueFd connection = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(SendAll(connection.get(), "POST /upload HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
                                            std::string(100000, 'h')));
  ASSERT_FALSE(waitForUploadKey(redis, 100000).empty());
  redis.Kill();
  ASSERT_TRUE(SendAll(connection.get(), std::string(100000, 'h')));
  RawResponse failed = ParseRawResponse(ReceiveUntilClosed(connection.get(), seconds(10)));
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, "Storage error\n");
  EXPECT_TRUE(daemon.WaitForLog("Disk write error: Redis at " + redis.Url() + " is unavailable"));

  RawResponse unread = HttpRequest(daemon.Port(), "GET", "/download/" + before);
  EXPECT_EQ(unread.Status, 500);
  EXPECT_EQ(unread.Body, "Read error\n");
  RawResponse refused = HttpRequest(daemon.Port(), "POST", "/upload", "while away");
  EXPECT_EQ(refused.Status, 500);
  EXPECT_EQ(refused.Body, "Storage error\n");

  EXPECT_EQ(HttpRequest(admin_port, "GET", "/healthz").Status, 503);

  ASSERT_TRUE(redis.Restart());
  // What Redis kept: the item stored before, and nothing of the broken upload under an id.
  EXPECT_EQ(visibleItems(redis), std::vector<std::string>{before});
  // The line comes once every event loop is connected again, so from then on every request
  // works, whichever loop it lands on; so does the health check.
  // Each loop retries after its own back-off, of at most five seconds.
  ASSERT_TRUE(daemon.WaitForLog("is available again", seconds(15))) << daemon.Log();
  EXPECT_EQ(HttpRequest(admin_port, "GET", "/healthz").Status, 200);
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + before).Body, "before");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    RawResponse stored = HttpRequest(daemon.Port(), "POST", "/upload", "after");
    ASSERT_EQ(stored.Status, 200) << daemon.Log();
    EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + stored.Body).Body, "after");
  }
}

// The upload's private key goes between two pieces of the body: the rest alone must not be
// stored and acknowledged as the drop.
TEST(DaemonWithRedis, AnUploadWhoseKeyWentMidwayIsAStorageErrorAndStoresNothing) {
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
    TestRedis redis;
    ASSERT_TRUE(redis.Ready());
    TestDaemon daemon(redisSettings(redis));
    ASSERT_TRUE(daemon.Ready());
    UniqueFd connection = ConnectLoopback(daemon.Port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(SendAll(connection.get(),
                        "POST /upload HTTP/1.1\r\nConnection: close\r\n"
                        "Content-Length: 200000\r\n\r\n" +
                            std::string(100000, 'h')));
    std::string key = waitForUploadKey(redis, 100000);
    ASSERT_FALSE(key.empty());
    if (test.What == Disruption::kDeleted) {
      EXPECT_EQ(redis.Command({"DEL", key}).Integer, 1);
    } else {
      ASSERT_TRUE(redis.Restart());
      // Every loop's connection is back, the upload's among them, before the rest is sent.
      ASSERT_TRUE(daemon.WaitForLog("is available again", seconds(15))) << daemon.Log();
    }
    ASSERT_TRUE(SendAll(connection.get(), std::string(100000, 'h')));
    RawResponse failed = ParseRawResponse(ReceiveUntilClosed(connection.get(), seconds(10)));
    EXPECT_EQ(failed.Status, 500) << failed.Body;
    EXPECT_EQ(failed.Body, "Storage error\n");
    EXPECT_TRUE(daemon.WaitForLog("Disk write error: Redis: the upload's key no longer holds the "))
        << daemon.Log();
    EXPECT_EQ(daemon.Log().find("Stored new item"), std::string::npos) << daemon.Log();
    // Nothing under an id, and the fresh key the APPEND made is removed with the upload.
    for (int attempt = 0; attempt < 50 && !redis.Keys("glimra:*").empty(); ++attempt) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(redis.Keys("glimra:*").empty());
  }
}

// A take that Redis does not answer within the reply timeout: 500, and the log says the take
// timed out and that the item may be gone all the same.
TEST(DaemonWithRedis, ATakeThatTimedOutIsLoggedAsSuch) {
  TestRedis redis;
  ASSERT_TRUE(redis.Ready());
  TestDaemon daemon(redisSettings(redis));
  ASSERT_TRUE(daemon.Ready());
  std::string id = HttpRequest(daemon.Port(), "POST", "/upload", "held up").Body;
  ASSERT_TRUE(store::IsItemId(id)) << id;
  // Longer than the store's reply timeout of five seconds.
  ASSERT_EQ(redis.Command({"CLIENT", "PAUSE", "6500", "ALL"}).Text, "OK");
  RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id);
  EXPECT_EQ(taken.Status, 500);
  EXPECT_EQ(taken.Body, "Read error\n");
  EXPECT_TRUE(daemon.WaitForLog("Read error: Redis at " + redis.Url() +
                                " is unavailable: no reply within 5000 ms; the take timed out, "
                                "and Redis may still have run it: the item may be gone\n"))
      << daemon.Log();
}

TEST(DaemonWithRedis, AcknowledgedItemsSurviveARedisCrashWithAppendOnly) {
  TestRedis redis(/*append_only=*/true);
  ASSERT_TRUE(redis.Ready());
  TestDaemon daemon(redisSettings(redis));
  ASSERT_TRUE(daemon.Ready());
  std::mt19937 generator(8);
  std::vector<std::pair<std::string, std::string>> items;
  for (std::size_t size : {0, 10, 70000, 300000}) {
    std::string body = RandomBytes(size, generator);
    RawResponse stored = HttpRequest(daemon.Port(), "POST", "/upload", body);
    ASSERT_EQ(stored.Status, 200);
    items.emplace_back(stored.Body, body);
  }
  redis.Kill();
  ASSERT_TRUE(redis.Restart());
  for (const auto& [id, body] : items) {
    RawResponse taken =
        retryUntil(200, [&] { return HttpRequest(daemon.Port(), "GET", "/download/" + id); });
    EXPECT_EQ(taken.Status, 200) << body.size();
    EXPECT_TRUE(taken.Body == body) << body.size();
  }
}

TEST(DaemonWithRedis, KilledDuringAnUploadLeavesNothingUnderAnIdAndAKeyThatExpires) {
  TestRedis redis;
  ASSERT_TRUE(redis.Ready());
  TestDaemon daemon(redisSettings(redis));
  ASSERT_TRUE(daemon.Ready());
  [[maybe_unused]] long resident_before = daemon.ResidentKib();
  UniqueFd connection = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(connection);
  std::mt19937 generator(2);
  ASSERT_TRUE(
      SendAll(connection.get(), "POST /upload HTTP/1.1\r\nContent-Length: 16000000\r\n\r\n" +
                                    RandomBytes(8000000, generator)));
  std::string key = waitForUploadKey(redis, 8000000);
  ASSERT_FALSE(key.empty());
  // The body went on to Redis piece by piece, not into the daemon's memory. Under
  // AddressSanitizer every freed piece waits in its quarantine, and ThreadSanitizer keeps freed
  // memory and shadow of its own, so there the resident set says nothing about what the daemon
  // holds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(daemon.ResidentKib() - resident_before, 4096) << "KiB";
#endif
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  EXPECT_EQ(ReceiveUntilClosed(connection.get(), seconds(5)), "");

  EXPECT_TRUE(visibleItems(redis).empty());
  long long remaining = redis.Command({"PTTL", key}).Integer;
  EXPECT_GT(remaining, 0);
  EXPECT_LE(remaining, 120000);
}

// Two daemons on the Redis Cluster the tests share, each item uploaded to one of them and raced
// for by takers split over both: each round exactly one gets it whole, the others 404.
TEST(RedisClusterDaemons, TwoDaemonsGiveEachItemOutOnce) {
  TestRedisCluster& cluster = SharedRedisCluster();
  if (cluster.Skipped()) GTEST_SKIP() << cluster.Reason();
  ASSERT_TRUE(cluster.Ready()) << cluster.Reason();
  std::string settings = R"("max_file_size": 16777216, "store_prefix": "daemons:", "store": ")" +
                         cluster.Url() + "\"";
  TestDaemon first(settings);
  TestDaemon second(settings);
  ASSERT_TRUE(first.Ready()) << first.Log();
  ASSERT_TRUE(second.Ready()) << second.Log();
  EXPECT_NE(first.Output().find(", Store: " + cluster.Url() + ")"), std::string::npos)
      << first.Output();

  expectOneWinnerPerItem(first, second, 13, 4);
  for (int attempt = 0; attempt < 50 && !cluster.Keys("daemons:*").empty(); ++attempt) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(cluster.Keys("daemons:*").empty());
}

}  // namespace
}  // namespace glimra
