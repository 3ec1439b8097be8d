// End-to-end tests of drops that ask for two tokens, the key's and the passphrase's: the real
// `glimra server` on a free loopback port, spoken to over raw HTTP, on each store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "crypto/base64.hpp"
#include "crypto/take_token.hpp"
#include "test_support/daemon.hpp"
#include "test_support/exposition.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_server.hpp"

namespace glimra {
namespace {

namespace fs = std::filesystem;

std::string text(std::string_view bytes) {
  return crypto::EncodeBase64(bytes, crypto::Base64Alphabet::kUrlSafe);
}

// The tokens of a drop made from a key K and a second key K2 (which a passphrase yields; the
// daemon never sees either), as header values.
struct TwoTokens {
  std::string KeyToken;  // The take token of K.
  std::string Token;     // The take token of K2.
  // The first 16 bytes of the SHA-256 digest of each token, the key's first.
  std::string Verifier;
};

TwoTokens twoTokens(std::string_view key, std::string_view second_key) {
  std::string key_token = crypto::DeriveTakeToken(key).value();
  std::string token = crypto::DeriveTakeToken(second_key).value();
  std::string verifier = crypto::Sha256(key_token).value().substr(0, 16);
  verifier.append(crypto::Sha256(token).value().substr(0, 16));
  return {text(key_token), text(token), text(verifier)};
}

std::string headerLine(std::string_view name, std::string_view value) {
  std::string line(name);
  line.append(": ").append(value).append("\r\n");
  return line;
}

// The header lines of a take or a delete that presents `token` beside `key_token`.
std::string claim(std::string_view token, std::string_view key_token) {
  return headerLine("X-Glimra-Token", token) + headerLine("X-Glimra-Key-Token", key_token);
}

enum class StoreKind { kDirectory, kRedis };

class PassphraseDaemon : public ::testing::TestWithParam<StoreKind> {
 protected:
  static void SetUpTestSuite() { redis_ = std::make_unique<TestRedis>(); }
  static void TearDownTestSuite() { redis_.reset(); }

  void SetUp() override {
    if (GetParam() == StoreKind::kRedis) {
      ASSERT_TRUE(redis_->Ready());
    }
    key_ = RandomBytes(32, generator_);
    drop_ = twoTokens(key_, RandomBytes(32, generator_));
  }

  // The daemon's settings, with an admin listener on `admin_port`, and with Redis the store and a
  // fresh prefix.
  std::string settings(int admin_port) {
    std::string text = R"("max_file_size": 10485760, "admin_address": "127.0.0.1:)";
    text.append(std::to_string(admin_port)).append("\"");
    if (GetParam() == StoreKind::kRedis) {
      prefix_ = std::string("p").append(std::to_string(++prefixes_)).append(":");
      text.append(R"(, "store": ")").append(redis_->Url());
      text.append(R"(", "store_prefix": ")").append(prefix_).append("\"");
    }
    return text;
  }

  // Whether item `id` is in the store of the daemon made last.
  bool stored(const TestDaemon& daemon, const std::string& id) const {
    if (GetParam() == StoreKind::kDirectory) {
      return fs::is_regular_file(daemon.StoragePath() + "/" + id);
    }
    return redis_->Command({"EXISTS", prefix_ + "{" + id + "}"}).Integer == 1;
  }

  // Uploads a drop with this test's verifier; its id.
  std::string upload(const TestDaemon& daemon, std::string_view body) {
    RawResponse reply = HttpRequest(daemon.Port(), "POST", "/upload", body,
                                    headerLine("X-Glimra-Verifier", drop_.Verifier));
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    return reply.Body;
  }

  // The take token of a key nobody holds.
  std::string randomToken() {
    return text(crypto::DeriveTakeToken(RandomBytes(32, generator_)).value());
  }

  static inline std::unique_ptr<TestRedis> redis_;
  static inline int prefixes_ = 0;
  std::string prefix_;
  std::mt19937 generator_{20261218};
  std::string key_;
  TwoTokens drop_;
};

INSTANTIATE_TEST_SUITE_P(Stores, PassphraseDaemon,
                         ::testing::Values(StoreKind::kDirectory, StoreKind::kRedis),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param == StoreKind::kDirectory ? "Directory" : "Redis";
                         });

int retryAfter(const RawResponse& reply) {
  std::string value = reply.Header("Retry-After");
  return value.empty() ? -1 : std::stoi(value);
}

// Three misses with the right key token and a wrong token are free; the fourth locks the item for
// 5 seconds, during which every take or delete with a key token, the right pair's too, is
// answered 429 and the item stays. Once the lock ends the right pair takes or deletes, and the
// next miss locks for longer. Takes and deletes count together. One wait of the first lock.
TEST_P(PassphraseDaemon, TheRightPairTakesAndMissesWithTheRightKeyLockTheItem) {
  const int admin_port = FreeLoopbackPort();
  TestDaemon daemon(settings(admin_port));
  ASSERT_TRUE(daemon.Ready());
  const int port = daemon.Port();
  const std::string right = claim(drop_.Token, drop_.KeyToken);

  const std::string taken_at_once = upload(daemon, "sealed once");
  RawResponse first = HttpRequest(port, "GET", "/download/" + taken_at_once, "", right);
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, "sealed once");
  EXPECT_FALSE(stored(daemon, taken_at_once));

  // Item `growing` shows the lock grow, `taken` is taken and `deleted` deleted once it ends.
  const std::string growing = upload(daemon, "sealed a");
  const std::string taken = upload(daemon, "sealed b");
  const std::string deleted = upload(daemon, "sealed c");
  int locked_replies = 0;
  for (int miss = 1; miss <= 4; ++miss) {
    SCOPED_TRACE(miss);
    const std::string wrong = claim(randomToken(), drop_.KeyToken);
    for (const std::string& id : {growing, taken}) {
      RawResponse reply = HttpRequest(port, "GET", "/download/" + id, "", wrong);
      EXPECT_EQ(reply.Status, 403);
      EXPECT_EQ(reply.Body, "Forbidden: the token does not match this item\n");
      EXPECT_EQ(reply.Header("Retry-After"), "");
      EXPECT_TRUE(stored(daemon, id));
    }
    RawResponse reply =
        HttpRequest(port, miss % 2 == 0 ? "DELETE" : "GET", "/download/" + deleted, "", wrong);
    EXPECT_EQ(reply.Status, 403);
    EXPECT_TRUE(stored(daemon, deleted));
  }
  EXPECT_TRUE(daemon.WaitForLog("Too many tries with the key of an item, locked for 5 s: " + taken));

  // Locked: 5 seconds (4 when a second passed between the lock and the reply, on a slow machine).
  RawResponse locked = HttpRequest(port, "GET", "/download/" + growing, "",
                                   claim(randomToken(), drop_.KeyToken));
  ++locked_replies;
  EXPECT_EQ(locked.Status, 429);
  EXPECT_EQ(locked.Body, "Too many tries: wait " + locked.Header("Retry-After") + " s\n");
  EXPECT_EQ(locked.Header("Cache-Control"), "no-store");
  EXPECT_GE(retryAfter(locked), 4);
  EXPECT_LE(retryAfter(locked), 5);
  int wait = 0;
  const std::pair<const char*, const std::string*> during_lock[] = {
      {"GET", &taken}, {"DELETE", &taken}, {"DELETE", &deleted}, {"GET", &deleted}};
  for (const auto& [method, id] : during_lock) {
    SCOPED_TRACE(method);
    RawResponse reply = HttpRequest(port, method, "/download/" + *id, "", right);
    ++locked_replies;
    EXPECT_EQ(reply.Status, 429);
    EXPECT_GE(retryAfter(reply), 1);
    EXPECT_LE(retryAfter(reply), 5);
    wait = std::max(wait, retryAfter(reply));
    EXPECT_TRUE(stored(daemon, *id));
  }

  ASSERT_GT(wait, 0);
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  RawResponse take = HttpRequest(port, "GET", "/download/" + taken, "", right);
  EXPECT_EQ(take.Status, 200);
  EXPECT_EQ(take.Body, "sealed b");
  EXPECT_FALSE(stored(daemon, taken));
  RawResponse removed = HttpRequest(port, "DELETE", "/download/" + deleted, "", right);
  EXPECT_EQ(removed.Status, 204);
  EXPECT_FALSE(stored(daemon, deleted));

  // The fifth miss locks for 10 seconds.
  EXPECT_EQ(
      HttpRequest(port, "GET", "/download/" + growing, "", claim(randomToken(), drop_.KeyToken))
          .Status,
      403);
  RawResponse longer = HttpRequest(port, "GET", "/download/" + growing, "", right);
  ++locked_replies;
  EXPECT_EQ(longer.Status, 429);
  EXPECT_GE(retryAfter(longer), 9);
  EXPECT_LE(retryAfter(longer), 10);
  EXPECT_TRUE(stored(daemon, growing));

  // The metrics count each 429, and the log holds no token.
  Exposition page = ParseExposition(HttpRequest(admin_port, "GET", "/metrics").Body);
  ASSERT_EQ(page.Problem, "");
  EXPECT_EQ(page.Value("glimra_takes_total{outcome=\"locked\"}"), locked_replies);
  std::string log = daemon.Log();
  for (const std::string& secret : {drop_.KeyToken, drop_.Token, drop_.Verifier}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Whoever holds only the id cannot make a miss that counts, however often they try, with a key
// token or without: the recipient takes at once afterwards. Nor do key tokens or tokens beside
// them that are not in form count: they are refused with 400 before the store is asked.
TEST_P(PassphraseDaemon, WhoHoldsOnlyTheIdNeverLocksTheRecipientOut) {
  const int admin_port = FreeLoopbackPort();
  TestDaemon daemon(settings(admin_port));
  ASSERT_TRUE(daemon.Ready());
  const int port = daemon.Port();
  const std::string id = upload(daemon, "sealed");

  for (int attempt = 0; attempt < 50; ++attempt) {
    SCOPED_TRACE(attempt);
    RawResponse reply = HttpRequest(port, attempt % 3 == 0 ? "DELETE" : "GET", "/download/" + id,
                                    "", claim(randomToken(), randomToken()));
    ASSERT_EQ(reply.Status, 403);
    EXPECT_EQ(reply.Header("Retry-After"), "");
  }
  // The token of the second key alone proves nothing either.
  for (const std::string& token : {drop_.Token, drop_.KeyToken, randomToken()}) {
    RawResponse reply = HttpRequest(port, "GET", "/download/" + id, "",
                                    headerLine("X-Glimra-Token", token));
    EXPECT_EQ(reply.Status, 403);
  }

  const std::string good = drop_.KeyToken;
  struct Case {
    const char* Name;
    std::string Headers;
    const char* Body;
  };
  const char* kKeyTokenRefused = "X-Glimra-Key-Token must be 44 characters of padded base64url\n";
  const char* kTokenRefused =
      "X-Glimra-Token must be 44 characters of padded base64url beside X-Glimra-Key-Token\n";
  const Case cases[] = {
      {"key token not in form", claim(drop_.Token, "not-a-token"), kKeyTokenRefused},
      {"key token unpadded", claim(drop_.Token, good.substr(0, 43)), kKeyTokenRefused},
      {"key token empty", claim(drop_.Token, ""), kKeyTokenRefused},
      {"no token beside the key token", headerLine("X-Glimra-Key-Token", good), kTokenRefused},
      {"token not in form", claim("not-a-token", good), kTokenRefused},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    for (const char* method : {"GET", "DELETE", "GET", "DELETE", "GET"}) {
      RawResponse reply = HttpRequest(port, method, "/download/" + id, "", test.Headers);
      EXPECT_EQ(reply.Status, 400);
      EXPECT_EQ(reply.Body, test.Body);
      EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
    }
  }
  EXPECT_TRUE(stored(daemon, id));

  RawResponse taken = HttpRequest(port, "GET", "/download/" + id, "",
                                  claim(drop_.Token, drop_.KeyToken));
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Body, "sealed");
  Exposition page = ParseExposition(HttpRequest(admin_port, "GET", "/metrics").Body);
  EXPECT_EQ(page.Value("glimra_takes_total{outcome=\"locked\"}"), 0);
  EXPECT_EQ(page.Value("glimra_refusals_total{cause=\"malformed\"}"), 25);
}

// Each daemon keeps its own records: an item locked by misses on one daemon is taken at once
// through another that shares its Redis.
TEST(PassphraseDaemons, EachDaemonOnOneRedisCountsMissesApart) {
  TestRedis redis;
  ASSERT_TRUE(redis.Ready());
  std::string shared = R"("max_file_size": 1000, "store": ")" + redis.Url() +
                       R"(", "store_prefix": "shared:")";
  TestDaemon one(shared);
  TestDaemon two(shared);
  ASSERT_TRUE(one.Ready());
  ASSERT_TRUE(two.Ready());
  std::mt19937 generator(5);
  const TwoTokens drop = twoTokens(RandomBytes(32, generator), RandomBytes(32, generator));
  RawResponse stored_reply = HttpRequest(one.Port(), "POST", "/upload", "sealed",
                                         headerLine("X-Glimra-Verifier", drop.Verifier));
  ASSERT_EQ(stored_reply.Status, 200);
  const std::string target = "/download/" + stored_reply.Body;
  const std::string wrong = claim(text(RandomBytes(32, generator)), drop.KeyToken);
  for (int miss = 0; miss < 4; ++miss) {
    EXPECT_EQ(HttpRequest(one.Port(), "GET", target, "", wrong).Status, 403);
  }
  const std::string right = claim(drop.Token, drop.KeyToken);
  EXPECT_EQ(HttpRequest(one.Port(), "GET", target, "", right).Status, 429);
  RawResponse taken = HttpRequest(two.Port(), "GET", target, "", right);
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Body, "sealed");
}

}  // namespace
}  // namespace glimra
