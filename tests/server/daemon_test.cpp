// End-to-end tests of `glimra server`: the real binary on a free loopback port, spoken to over
// raw HTTP.
#include "test_support/daemon.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/drop_facts.hpp"
#include "common/time_text.hpp"
#include "crypto/base64.hpp"
#include "crypto/take_token.hpp"
#include "server/cpu_count.hpp"
#include "store/item_id.hpp"
#include "test_support/random_bytes.hpp"
#include "test_support/redis_server.hpp"

namespace glimra {
namespace {

namespace fs = std::filesystem;

std::string upload(const TestDaemon& daemon, std::string_view body) {
  RawResponse response = HttpRequest(daemon.Port(), "POST", "/upload", body);
  EXPECT_EQ(response.Status, 200) << response.Body;
  return response.Body;
}

void expectPlainText(const RawResponse& response) {
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.Body.size()));
}

enum class StoreKind { kDirectory, kRedis };

// The tests that do not depend on where the items are kept, run once with each store. The Redis
// runs share one server; each daemon gets a key prefix of its own.
class DaemonOnEachStore : public ::testing::TestWithParam<StoreKind> {
 protected:
  static void SetUpTestSuite() { redis_ = std::make_unique<TestRedis>(); }
  static void TearDownTestSuite() { redis_.reset(); }

  void SetUp() override {
    if (GetParam() == StoreKind::kRedis) {
      ASSERT_TRUE(redis_->Ready());
    }
  }

  // The daemon's settings: `extra`, and with Redis the store and a fresh prefix.
  std::string settings(std::string_view extra = R"("max_file_size": 10485760)") {
    std::string text(extra);
    if (GetParam() == StoreKind::kRedis) {
      // Built by append: g++ 12 at -O3 warns wrongly of overlap on a literal plus a temporary.
      prefix_ = std::string("t").append(std::to_string(++prefixes_)).append(":");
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

  // Whether the store of the daemon made last holds nothing at all, private keys included.
  bool storeIsEmpty(const TestDaemon& daemon) const {
    if (GetParam() == StoreKind::kDirectory) return fs::is_empty(daemon.StoragePath());
    return redis_->Keys(prefix_ + "*").empty();
  }

  static inline std::unique_ptr<TestRedis> redis_;
  static inline int prefixes_ = 0;
  std::string prefix_;
};

INSTANTIATE_TEST_SUITE_P(Stores, DaemonOnEachStore,
                         ::testing::Values(StoreKind::kDirectory, StoreKind::kRedis),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param == StoreKind::kDirectory ? "Directory" : "Redis";
                         });

TEST_P(DaemonOnEachStore, UploadThenTakeOnceThenGone) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  std::string body(5000, 'e');  // Longer than any small-reply threshold.
  std::string id = upload(daemon, body);
  ASSERT_TRUE(store::IsItemId(id)) << id;
  EXPECT_TRUE(stored(daemon, id));
  EXPECT_TRUE(daemon.WaitForLog("Stored new item: " + id + " (5000 bytes)\n"));

  RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id);
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Body, body);
  expectPlainText(taken);
  // Neither a browser nor a proxy may keep a drop, nor answer a later take from a copy.
  EXPECT_EQ(taken.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(daemon.WaitForLog("Item retrieved and burned: " + id + "\n"));
  EXPECT_FALSE(stored(daemon, id));

  RawResponse again = HttpRequest(daemon.Port(), "GET", "/download/" + id);
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Body, "File not found or already burnt\n");
}

TEST_P(DaemonOnEachStore, RoutesErrorsAndRedirects) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  struct Case {
    const char* Method;
    const char* Target;
    int Status;
    const char* Body;
    const char* Location;
  };
  const Case cases[] = {
      {"GET", "/upload", 405, "Method not allowed\n", ""},
      {"post", "/upload", 405, "Method not allowed\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"POST", "/upload/", 404, "404 page not found\n", ""},
      {"GET", "/download/", 404, "File not found or already burnt\n", ""},
      {"GET", "/download/0F8A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B", 404,
       "File not found or already burnt\n", ""},
      {"GET", "/download/%2E%2E%2Fglimra.json", 404, "File not found or already burnt\n", ""},
      {"GET", "/download", 301, "Moved Permanently\n", "/download/"},
      {"GET", "/download?x=1", 301, "Moved Permanently\n", "/download/?x=1"},
      {"GET", "/a/../upload", 301, "Moved Permanently\n", "/upload"},
      {"GET", "//download/x?y", 301, "Moved Permanently\n", "/download/x?y"},
      {"GET", "/download/./x", 301, "Moved Permanently\n", "/download/x"},
      {"GET", "/\\evil.example/.", 301, "Moved Permanently\n", "/%5Cevil.example/"},
  };
  for (const Case& test : cases) {
    RawResponse response = HttpRequest(daemon.Port(), test.Method, test.Target);
    EXPECT_EQ(response.Status, test.Status) << test.Method << " " << test.Target;
    EXPECT_EQ(response.Body, test.Body) << test.Target;
    EXPECT_EQ(response.Header("Location"), test.Location) << test.Target;
    expectPlainText(response);
  }
}

// The threads of process `pid`, from /proc; 0 when they cannot be counted.
long threadCount(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return error ? 0 : count;
}

// "threads" is the count of event loops, whatever the CPUs: one loop serves uploads and takes
// alone, and three loops are two threads more than one.
TEST(Daemon, ThreadsSettingIsTheCountOfEventLoops) {
  long threads_with_one_loop = 0;
  for (int loops : {1, 3}) {
    SCOPED_TRACE(loops);
    TestDaemon daemon(R"("max_file_size": 1000, "threads": )" + std::to_string(loops));
    ASSERT_TRUE(daemon.Ready()) << daemon.Log();
    // New connections go to the loops in turn, so each loop gets some of these.
    for (int i = 0; i < 4; ++i) {
      std::string id = upload(daemon, "sealed");
      RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id);
      EXPECT_EQ(taken.Status, 200);
      EXPECT_EQ(taken.Body, "sealed");
    }
    long threads = threadCount(daemon.Pid());
    ASSERT_GT(threads, 0);
    if (loops == 1) {
      threads_with_one_loop = threads;
    } else {
      EXPECT_EQ(threads - threads_with_one_loop, 2);
    }
  }
}

TEST(Daemon, WebSettingServesThePageWithItsPolicyAndLeavesTheStoreAlone) {
  TestDaemon daemon(R"("max_file_size": 1000, "retention": "24h", "web": true)");
  ASSERT_TRUE(daemon.Ready());
  RawResponse page = HttpRequest(daemon.Port(), "GET", "/");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.Body.size()));
  EXPECT_TRUE(page.Body.starts_with("<!doctype html>"));

  RawResponse head = HttpRequest(daemon.Port(), "HEAD", "/");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.Body.size()));
  EXPECT_EQ(HttpRequest(daemon.Port(), "POST", "/").Status, 405);

  // The store's replies keep their plain heads; a take forbids any copy.
  std::string id = upload(daemon, "sealed");
  RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id);
  EXPECT_EQ(taken.Body, "sealed");
  expectPlainText(taken);
  EXPECT_EQ(taken.Header("Content-Security-Policy"), "");
  EXPECT_EQ(taken.Header("Cache-Control"), "no-store");
  RawResponse missing = HttpRequest(daemon.Port(), "GET", "/nowhere");
  EXPECT_EQ(missing.Status, 404);
  expectPlainText(missing);
  EXPECT_EQ(missing.Header("Content-Security-Policy"), "");
}

TEST(Daemon, WebSettingTellsThePageTheLimitsOfItsSettings) {
  const std::string json = "{\"max_file_size\":4321,\"retention_seconds\":5400}\n";
  TestDaemon daemon(R"("max_file_size": 4321, "retention": "1h30m", "web": true)");
  ASSERT_TRUE(daemon.Ready());
  RawResponse limits = HttpRequest(daemon.Port(), "GET", "/limits.json");
  EXPECT_EQ(limits.Status, 200);
  EXPECT_EQ(limits.Body, json);
  EXPECT_EQ(limits.Header("Content-Type"), "application/json");
  EXPECT_EQ(limits.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(limits.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(limits.Header("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(limits.Header("Content-Security-Policy").starts_with("default-src 'none';"));
  EXPECT_EQ(limits.Header("Content-Length"), std::to_string(json.size()));

  RawResponse head = HttpRequest(daemon.Port(), "HEAD", "/limits.json");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(json.size()));
  RawResponse post = HttpRequest(daemon.Port(), "POST", "/limits.json", "{}");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  // The cap it names is the one a 413 names.
  RawResponse too_large = HttpRequest(daemon.Port(), "POST", "/upload", std::string(4322, 'x'));
  EXPECT_EQ(too_large.Status, 413);
  EXPECT_EQ(too_large.Header("X-Glimra-Max-Size"), "4321");

  TestDaemon without_page(R"("max_file_size": 4321, "retention": "1h30m")");
  ASSERT_TRUE(without_page.Ready());
  RawResponse missing = HttpRequest(without_page.Port(), "GET", "/limits.json");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  expectPlainText(missing);
}

TEST_P(DaemonOnEachStore, OnlyGetTakesAnItem) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  std::string id = upload(daemon, "abc");
  for (const char* method : {"HEAD", "POST", "PUT", "OPTIONS", "PATCH", "get", "delete"}) {
    RawResponse refused = ParseRawResponse(SendRawHttp(
        daemon.Port(), std::string(method) + " /download/" + id +
                           " HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(refused.Status, 405) << method;
    EXPECT_EQ(refused.Header("Allow"), "GET, DELETE") << method;
    EXPECT_TRUE(stored(daemon, id)) << method;
  }
  // A DELETE is no take either: an item uploaded without a verifier cannot be deleted at all.
  RawResponse not_deleted = HttpRequest(daemon.Port(), "DELETE", "/download/" + id);
  EXPECT_EQ(not_deleted.Status, 403);
  EXPECT_TRUE(stored(daemon, id));
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/upload").Header("Allow"), "POST");
  RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id);
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Body, "abc");
}

TEST_P(DaemonOnEachStore, UploadCapBoundaries) {
  struct Case {
    const char* Settings;
    std::size_t BodySize;
    int Status;
  };
  const Case cases[] = {
      {R"("max_file_size": 100)", 100, 200}, {R"("max_file_size": 100)", 101, 413},
      {R"("max_file_size": 0)", 0, 200},     {R"("max_file_size": 0)", 1, 413},
      {R"("max_file_size": -5)", 0, 200},    {R"("max_file_size": -5)", 1, 413},
  };
  for (const Case& test : cases) {
    TestDaemon daemon(settings(test.Settings));
    ASSERT_TRUE(daemon.Ready());
    std::string body(test.BodySize, 'x');
    // Once with a declared length, once chunked: both must give the same answer.
    RawResponse declared = HttpRequest(daemon.Port(), "POST", "/upload", body);
    std::string chunked_request =
        "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      chunked_request.append(size).append(body).append("\r\n");
    }
    chunked_request.append("0\r\n\r\n");
    RawResponse chunked = ParseRawResponse(SendRawHttp(daemon.Port(), chunked_request));
    for (const RawResponse* response : {&declared, &chunked}) {
      EXPECT_EQ(response->Status, test.Status) << test.Settings << " " << test.BodySize;
      if (test.Status == 413) {
        EXPECT_EQ(response->Body, "File too large\n");
        EXPECT_EQ(response->Header("Connection"), "close");
        // The cap the daemon works with, a negative setting counting as 0.
        EXPECT_EQ(response->Header("X-Glimra-Max-Size"),
                  test.BodySize == 101 ? "100" : "0");
      } else {
        EXPECT_TRUE(store::IsItemId(response->Body));
      }
    }
    if (test.Status == 413) {
      EXPECT_TRUE(daemon.WaitForLog("Upload rejected: too large\n"));
    }
  }
}

TEST_P(DaemonOnEachStore, DeclaredLengthOverCapIsRefusedBeforeTheBody) {
  TestDaemon daemon(settings(R"("max_file_size": 10)"));
  ASSERT_TRUE(daemon.Ready());
  // No body follows; the refusal must come anyway.
  RawResponse refused = ParseRawResponse(
      SendRawHttp(daemon.Port(), "POST /upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_EQ(refused.Status, 413);
  EXPECT_EQ(refused.Body, "File too large\n");

  std::string continued = SendRawHttp(
      daemon.Port(), "POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(continued.rfind("HTTP/1.1 413", 0), 0u) << continued;

  std::string accepted = SendRawHttp(daemon.Port(),
                                     "POST /upload HTTP/1.1\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(accepted.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << accepted;
}

TEST_P(DaemonOnEachStore, RefusalReachesAClientStillSending) {
  TestDaemon daemon(settings(R"("max_file_size": 1000)"));
  ASSERT_TRUE(daemon.Ready());
  // A large chunked body: the daemon refuses after the cap while the client is still writing.
  std::string request = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(65536, 'y');
  for (int i = 0; i < 32; ++i) request.append("10000\r\n").append(chunk).append("\r\n");
  request.append("0\r\n\r\n");
  RawResponse refused = ParseRawResponse(SendRawHttp(daemon.Port(), request));
  EXPECT_EQ(refused.Status, 413);
  EXPECT_EQ(refused.Body, "File too large\n");
}

TEST_P(DaemonOnEachStore, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  std::string replies = SendRawHttp(daemon.Port(),
                                    "POST /upload HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
                                    "GET /nowhere HTTP/1.1\r\n\r\n"
                                    "GET /upload HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(replies.find("HTTP/1.1 200 OK"), std::string::npos) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 404 Not Found"), std::string::npos) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 405 Method Not Allowed"), std::string::npos) << replies;
}

TEST_P(DaemonOnEachStore, MalformedRequestsAreRefusedAndEndTheConnection) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  const std::string smuggled = "GET /upload HTTP/1.1\r\n\r\n";  // Must never be answered.
  struct Case {
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /download/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST /upload HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       400},
      {"POST /upload HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n" + smuggled, 400},
      // Only "chunked" alone is read: a coding list that merely begins with it is not.
      {"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunkedx\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"GET /download/%zz HTTP/1.1\r\n\r\n" + smuggled, 400},
      // A header folded onto the next line, and a transfer coding in HTTP/1.0.
      {"POST /upload HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"POST /upload HTTP/1.1\r\nX-Note: a\r\n\tb\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
      {"POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
  };
  for (const Case& test : cases) {
    std::string raw = SendRawHttp(daemon.Port(), test.Request);
    RawResponse response = ParseRawResponse(raw);
    EXPECT_EQ(response.Status, test.Status) << test.Request.substr(0, 60);
    EXPECT_EQ(raw.find("405"), std::string::npos) << raw;
  }
}

TEST_P(DaemonOnEachStore, ConcurrentTakesOfOneIdYieldOneWinner) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  std::string id = upload(daemon, "the one");
  std::atomic<int> winners{0};
  std::atomic<int> not_found{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 20; ++i) {
    takers.emplace_back([&] {
      RawResponse response = HttpRequest(daemon.Port(), "GET", "/download/" + id);
      if (response.Status == 200 && response.Body == "the one") ++winners;
      if (response.Status == 404) ++not_found;
    });
  }
  for (std::thread& taker : takers) taker.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(not_found.load(), 19);
}

TEST(Daemon, UnreadableItemIsAReadErrorAndStays) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  fs::create_directory(daemon.StoragePath() + "/" + id);
  RawResponse response = HttpRequest(daemon.Port(), "GET", "/download/" + id);
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Body, "Read error\n");
  EXPECT_EQ(response.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(fs::is_directory(daemon.StoragePath() + "/" + id));
  // Every 5xx leaves a line for the operator.
  EXPECT_TRUE(daemon.WaitForLog("Read error: ")) << daemon.Log();
}

TEST(Daemon, StoragePathThatIsAFileIsAStorageError) {
  TestDaemon daemon(R"("storage_path": "glimra.json", "max_file_size": 100)");
  ASSERT_TRUE(daemon.Ready());
  RawResponse response = HttpRequest(daemon.Port(), "POST", "/upload", "abc");
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Body, "Storage error\n");
  EXPECT_TRUE(daemon.WaitForLog("Disk write error: open glimra.json/.upload-"));
}

TEST(Daemon, PortInUsePrintsBannerThenFails) {
  int held_port = 0;
  UniqueFd holder = HoldLoopbackPort(held_port);
  ASSERT_TRUE(holder);
  std::string port = std::to_string(held_port);

  TempDir directory;
  std::ofstream(directory.path() + "/glimra.json")
      << R"({"port":")" << port << R"(","storage_path":"s","max_file_size":7,)"
      << R"("bind_address":"127.0.0.1"})";
  ProcessOutput output = RunProcess({GlimraBinary(), "server"}, directory.path());
  holder.close();
  EXPECT_EQ(output.ExitStatus, 1);
  EXPECT_EQ(output.Stdout,
            "Glimra Daemon listening on 127.0.0.1:" + port + " (Storage: s, MaxSize: 7 bytes)\n");
  EXPECT_NE(output.Stderr.find("listen tcp 127.0.0.1:" + port + ": bind: Address already in use\n"),
            std::string::npos)
      << output.Stderr;
  EXPECT_TRUE(fs::is_directory(directory.path() + "/s"));
}

TEST(Daemon, PortOutOfRangeFailsToListen) {
  TempDir directory;
  std::ofstream(directory.path() + "/glimra.json")
      << R"({"port":"70000","bind_address":"127.0.0.1"})";
  ProcessOutput output = RunProcess({GlimraBinary(), "server"}, directory.path());
  EXPECT_EQ(output.ExitStatus, 1);
  EXPECT_EQ(output.Stdout,
            "Glimra Daemon listening on 127.0.0.1:70000 (Storage: , MaxSize: 0 bytes)\n");
  EXPECT_NE(output.Stderr.find("invalid port"), std::string::npos) << output.Stderr;
}

// The entries of a storage directory that are in item-id form.
std::vector<std::string> itemsIn(const std::string& directory) {
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (store::IsItemId(name)) ids.push_back(name);
  }
  return ids;
}

// Waits until the only entry of `directory` is a private file that holds `size` bytes, all but
// those the store may still gather in memory (less than a piece); gives its name. For less than a
// piece, the file's existence is all there is to see: the upload has begun.
std::string waitForPrivateFile(const std::string& directory, std::uintmax_t size) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(directory), {});
    if (entries.size() == 1 && entries[0].is_regular_file() && entries[0].file_size() <= size &&
        entries[0].file_size() + kPieceSize > size) {
      return entries[0].path().filename().string();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(Daemon, BodyStreamsToAPrivateFileWithoutGrowingMemory) {
  TestDaemon daemon(R"("max_file_size": 67108864)");
  ASSERT_TRUE(daemon.Ready());
  std::mt19937 generator(11);
  const std::string body = RandomBytes(32 << 20, generator);
  const std::size_t half = body.size() / 2;
  UniqueFd connection = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(connection);
  [[maybe_unused]] long resident_before = daemon.ResidentKib();
  ASSERT_TRUE(SendAll(connection.get(),
                      "POST /upload HTTP/1.1\r\nConnection: close\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(SendAll(connection.get(), std::string_view(body).substr(0, half)));

  // In the pause: the first half is on disk under a private name, nothing under an id, and the
  // daemon did not take the body into memory.
  std::string name = waitForPrivateFile(daemon.StoragePath(), half);
  EXPECT_FALSE(name.empty());
  EXPECT_FALSE(store::IsItemId(name)) << name;
  EXPECT_TRUE(itemsIn(daemon.StoragePath()).empty());
  // AddressSanitizer keeps every freed block in its quarantine (each wait for the socket frees
  // one, so a busy machine grows it), and ThreadSanitizer keeps freed memory and shadow of its
  // own: under either the resident set says nothing about what the daemon holds. Under load it
  // grew past the bound there (4124 KiB with ASan in a CI run, 5960 KiB with TSan in a soak run).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  long growth = daemon.ResidentKib() - resident_before;
  EXPECT_LT(growth, 4096) << "KiB";
#endif

  ASSERT_TRUE(SendAll(connection.get(), std::string_view(body).substr(half)));
  RawResponse stored =
      ParseRawResponse(ReceiveUntilClosed(connection.get(), std::chrono::seconds(20)));
  ASSERT_EQ(stored.Status, 200);
  EXPECT_EQ(itemsIn(daemon.StoragePath()), std::vector<std::string>{stored.Body});
  RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + stored.Body);
  EXPECT_EQ(taken.Status, 200);
  EXPECT_TRUE(taken.Body == body);
}

TEST_P(DaemonOnEachStore, TakesReturnIdenticalBytesAcrossPieceSizes) {
  TestDaemon daemon(settings(R"("max_file_size": 16777216)"));
  ASSERT_TRUE(daemon.Ready());
  std::mt19937 generator(5);
  for (std::size_t size : {0, 1, 16384, 16385, 65535, 65536, 65537, (8 << 20) + 1}) {
    std::string body = RandomBytes(size, generator);
    std::string id = upload(daemon, body);
    RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id);
    EXPECT_EQ(taken.Status, 200) << size;
    EXPECT_EQ(taken.Header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(taken.Body == body) << size << " bytes sent, " << taken.Body.size() << " came back";
  }
  // A taken item's private key goes with the end of its reply.
  for (int attempt = 0; attempt < 50 && !storeIsEmpty(daemon); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(storeIsEmpty(daemon));
}

// Takers released together against an item of a few MiB, half of them through a second daemon
// on the same directory: a take that reads before it makes the item its own gives it out twice.
TEST(Daemon, TakersReleasedTogetherAcrossTwoDaemonsYieldOneWinner) {
  TestDaemon first(R"("max_file_size": 16777216)");
  ASSERT_TRUE(first.Ready());
  TestDaemon second(R"("max_file_size": 16777216, "storage_path": ")" + first.StoragePath() + "\"");
  ASSERT_TRUE(second.Ready());
  std::mt19937 generator(9);
  const std::string body = RandomBytes(4 << 20, generator);
  constexpr int kTakers = 8;
  for (int round = 0; round < 3; ++round) {
    std::string id = upload(first, body);
    std::atomic<int> winners{0};
    std::atomic<int> not_found{0};
    std::barrier start(kTakers);
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      int port = i % 2 == 0 ? first.Port() : second.Port();
      takers.emplace_back([&, port] {
        start.arrive_and_wait();
        RawResponse response = HttpRequest(port, "GET", "/download/" + id);
        if (response.Status == 200 && response.Body == body) ++winners;
        if (response.Status == 404) ++not_found;
      });
    }
    for (std::thread& taker : takers) taker.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(not_found.load(), kTakers - 1);
  }
}

// Two daemons in PID namespaces of their own, as in two containers, on one storage directory:
// they have the same process and thread ids, so no name made of those is unique between them.
// Takers of several items at once, released together on both daemons: each item is given out
// exactly once and with its own bytes, and none is lost. Where strace is at hand, every open(2)
// of the daemons is delayed by 3 ms, which widens the gap between a take's exclusive step and
// its use of the file from microseconds to milliseconds, so that a take whose private name
// another daemon can replace gets caught in a few rounds.
TEST(Daemon, DaemonsInSeparatePidNamespacesOnOneDirectoryGiveEachItemOutOnce) {
  const std::string unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << unshare << " is missing: cannot run two PID namespaces";
  // --kill-child: what runs in the namespace dies with the unshare the test kills at the end.
  const std::vector<std::string> namespaced = {unshare, "--pid", "--kill-child"};
  {
    TempDir here;
    std::vector<std::string> probe = namespaced;
    probe.push_back("/bin/true");
    ProcessOutput output = RunProcess(probe, here.path());
    if (output.ExitStatus != 0) {
      GTEST_SKIP() << "unshare --pid is not permitted here (" << output.Stderr
                   << "): cannot run two daemons in PID namespaces of their own";
    }
  }
  std::vector<std::string> isolated = namespaced;
  if (fs::exists("/usr/bin/strace")) {
    isolated.insert(isolated.end(),
                    {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e",
                     "trace=openat", "-e", "inject=openat:delay_enter=3000"});
  }
  TestDaemon first(R"("max_file_size": 1048576)", isolated);
  ASSERT_TRUE(first.Ready()) << first.Log();
  TestDaemon second(R"("max_file_size": 1048576, "storage_path": ")" + first.StoragePath() + "\"",
                    isolated);
  ASSERT_TRUE(second.Ready()) << second.Log();

  std::mt19937 generator(17);
  constexpr int kItems = 6;
  constexpr int kTakersPerItem = 4;
  constexpr int kRounds = 40;
  int items_given_out_once = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> bodies;
    std::vector<std::string> ids;
    for (int item = 0; item < kItems; ++item) {
      bodies.push_back(RandomBytes(1000 + 997 * static_cast<std::size_t>(item), generator));
      ids.push_back(upload(item % 2 == 0 ? first : second, bodies.back()));
      ASSERT_TRUE(store::IsItemId(ids.back())) << ids.back();
    }
    std::vector<std::atomic<int>> winners(kItems);
    std::vector<std::atomic<int>> not_found(kItems);
    std::atomic<int> wrong_bytes{0};
    std::barrier start(kItems * kTakersPerItem);
    std::vector<std::thread> takers;
    for (int item = 0; item < kItems; ++item) {
      for (int i = 0; i < kTakersPerItem; ++i) {
        int port = (item + i) % 2 == 0 ? first.Port() : second.Port();
        takers.emplace_back([&, item, port] {
          start.arrive_and_wait();
          RawResponse response = HttpRequest(port, "GET", "/download/" + ids[item]);
          if (response.Status == 200 && response.Body == bodies[item]) ++winners[item];
          if (response.Status == 200 && response.Body != bodies[item]) ++wrong_bytes;
          if (response.Status == 404) ++not_found[item];
        });
      }
    }
    for (std::thread& taker : takers) taker.join();
    EXPECT_EQ(wrong_bytes.load(), 0) << "round " << round;
    for (int item = 0; item < kItems; ++item) {
      if (winners[item].load() == 1 && not_found[item].load() == kTakersPerItem - 1) {
        ++items_given_out_once;
      }
    }
  }
  EXPECT_EQ(items_given_out_once, kItems * kRounds);
  EXPECT_TRUE(fs::is_empty(first.StoragePath()));
}

TEST(Daemon, KilledDuringAStreamedUploadLeavesNothingUnderAnId) {
  TestDaemon daemon(R"("max_file_size": 16777216)");
  ASSERT_TRUE(daemon.Ready());
  UniqueFd connection = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(SendAll(connection.get(), "POST /upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" +
                                            std::string(500000, 'k')));
  EXPECT_FALSE(waitForPrivateFile(daemon.StoragePath(), 500000).empty());
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  EXPECT_EQ(ReceiveUntilClosed(connection.get(), std::chrono::seconds(5)), "");
  EXPECT_TRUE(itemsIn(daemon.StoragePath()).empty());
}

TEST_P(DaemonOnEachStore, DeadlinesEndStalledConnectionsButNotSlowSteadyOnes) {
  TestDaemon daemon(
      settings(R"("max_file_size": 1000, "header_timeout": "2s", "body_timeout": "1s", )"
               R"("idle_timeout": "1s")"));
  ASSERT_TRUE(daemon.Ready());
  struct Case {
    const char* Name;
    std::string Sent;  // Then nothing more.
  };
  const Case cases[] = {
      {"no request at all", ""},
      {"a header that never ends", "POST /upload HTTP/1.1\r\nContent-Le"},
      {"a body that stalls", "POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf"},
      {"a chunked body that stalls",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n"},
      {"an idle kept-alive connection", "GET /nowhere HTTP/1.1\r\n\r\n"},
  };
  for (const Case& test : cases) {
    UniqueFd connection = ConnectLoopback(daemon.Port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(SendAll(connection.get(), test.Sent));
    EXPECT_TRUE(WaitForClose(connection.get(), std::chrono::seconds(15))) << test.Name;
  }
  EXPECT_TRUE(storeIsEmpty(daemon));

  // Three bytes every 50 ms: the header comes within its limit and the body never stalls.
  UniqueFd slow = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(slow);
  std::string request = "POST /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 60\r\n\r\n" +
                        std::string(60, 's');
  for (std::size_t at = 0; at < request.size(); at += 3) {
    ASSERT_TRUE(SendAll(slow.get(), std::string_view(request).substr(at, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RawResponse stored = ParseRawResponse(ReceiveUntilClosed(slow.get(), std::chrono::seconds(10)));
  EXPECT_EQ(stored.Status, 200);
  EXPECT_TRUE(store::IsItemId(stored.Body)) << stored.Body;
}

// Starts an upload of 10 bytes and sends the first 5; gives the connection once the daemon has
// them on disk, or an empty descriptor.
UniqueFd startHalfUpload(const TestDaemon& daemon) {
  UniqueFd connection = ConnectLoopback(daemon.Port());
  if (!connection ||
      !SendAll(connection.get(), "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\nfirst") ||
      waitForPrivateFile(daemon.StoragePath(), 5).empty()) {
    return {};
  }
  return connection;
}

TEST(Daemon, SigtermLetsTheUploadInProgressFinishThenExitsZero) {
  TestDaemon daemon(R"("max_file_size": 1000, "stop_grace": "10s")");
  ASSERT_TRUE(daemon.Ready());
  UniqueFd connection = startHalfUpload(daemon);
  ASSERT_TRUE(connection);
  UniqueFd idle = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(idle);
  ASSERT_EQ(::kill(daemon.Pid(), SIGTERM), 0);
  // An idle connection is ended at once; the upload may still finish.
  EXPECT_TRUE(WaitForClose(idle.get(), std::chrono::seconds(10)));
  ASSERT_TRUE(SendAll(connection.get(), "-last"));
  RawResponse stored =
      ParseRawResponse(ReceiveUntilClosed(connection.get(), std::chrono::seconds(10)));
  EXPECT_EQ(stored.Status, 200);
  EXPECT_EQ(stored.Header("Connection"), "close");
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(itemsIn(daemon.StoragePath()), std::vector<std::string>{stored.Body});
  EXPECT_NE(daemon.Log().find("Stopped on signal 15, 0 connections cut short."), std::string::npos)
      << daemon.Log();
}

TEST(Daemon, SigtermAbandonsWhatDoesNotFinishWithinTheGrace) {
  TestDaemon daemon(R"("max_file_size": 1000, "stop_grace": "1s")");
  ASSERT_TRUE(daemon.Ready());
  UniqueFd connection = startHalfUpload(daemon);
  ASSERT_TRUE(connection);
  ASSERT_EQ(::kill(daemon.Pid(), SIGINT), 0);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(fs::is_empty(daemon.StoragePath()));
  EXPECT_NE(daemon.Log().find("Stopped on signal 2, 1 connections cut short."), std::string::npos)
      << daemon.Log();
}

TEST_P(DaemonOnEachStore, ConnectionsPastTheMaximumAreToldToComeBackLater) {
  TestDaemon daemon(settings(R"("max_connections": 3)"));
  ASSERT_TRUE(daemon.Ready());
  // Three connections in the middle of an upload (each was told to go on with its body), which
  // none may be closed to make room.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectLoopback(daemon.Port()));
    ASSERT_TRUE(SendAll(held.back().get(),
                        "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n"
                        "Expect: 100-continue\r\n\r\n"));
    char reply[512];
    ASSERT_GT(::recv(held.back().get(), reply, sizeof reply, 0), 0);
  }
  RawResponse refused = ParseRawResponse(
      SendRawHttp(daemon.Port(), "GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "Busy\n");
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_TRUE(daemon.WaitForLog("Busy: a connection was refused, all 3 connections are in use\n"));

  held.pop_back();  // Closing one makes room again.
  RawResponse served;
  for (int attempt = 0; attempt < 50 && served.Status != 404; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    served = HttpRequest(daemon.Port(), "GET", "/nowhere");
  }
  EXPECT_EQ(served.Status, 404);
}

TEST(Daemon, UploadsPastTheBudgetAreToldToComeBackLaterBeforeTheirBody) {
  TestDaemon daemon(R"("max_file_size": 1000, "upload_budget": 100)");
  ASSERT_TRUE(daemon.Ready());
  UniqueFd first = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(SendAll(first.get(),
                      "POST /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 80\r\n\r\n" +
                          std::string(40, 'a')));
  EXPECT_FALSE(waitForPrivateFile(daemon.StoragePath(), 40).empty());

  // 80 + 30 would pass the budget: refused at once, with no body sent.
  RawResponse refused = ParseRawResponse(
      SendRawHttp(daemon.Port(), "POST /upload HTTP/1.1\r\nContent-Length: 30\r\n\r\n"));
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "Busy\n");
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(daemon.WaitForLog("Busy: an upload was refused, the upload budget is spent\n"));

  ASSERT_TRUE(SendAll(first.get(), std::string(40, 'a')));
  EXPECT_EQ(ParseRawResponse(ReceiveUntilClosed(first.get(), std::chrono::seconds(10))).Status,
            200);
  // With the first upload done, the budget has room again; one upload larger than the whole
  // budget still goes through when nothing else is in progress.
  EXPECT_EQ(HttpRequest(daemon.Port(), "POST", "/upload", std::string(30, 'b')).Status, 200);
  EXPECT_EQ(HttpRequest(daemon.Port(), "POST", "/upload", std::string(500, 'c')).Status, 200);
}

TEST(Daemon, UploadsAreRefusedBelowTheFloorOfFreeSpace) {
  TestDaemon daemon(R"("max_file_size": 1000, "min_free_space": 4611686018427387904)");
  ASSERT_TRUE(daemon.Ready());
  RawResponse refused = ParseRawResponse(
      SendRawHttp(daemon.Port(), "POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "Busy\n");
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_TRUE(fs::is_empty(daemon.StoragePath()));
  EXPECT_TRUE(daemon.WaitForLog(
      "Busy: an upload was refused: the storage file system has less free space than allowed"));
}

// Whether `fd` has something to read (or has been closed by the peer) right now.
bool readable(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&watched, 1, 0) > 0;
}

TEST(Daemon, EndlessChunkLinesAreRefusedWithoutGrowingMemory) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  struct Case {
    const char* Name;
    std::string Start;  // Then `Filler` without end.
    char Filler;
  };
  const Case cases[] = {
      {"a chunk extension", "5;", 'e'},
      {"a trailer field", "0\r\nX-Trailer: ", 't'},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    [[maybe_unused]] long resident_before = daemon.ResidentKib();
    UniqueFd connection = ConnectLoopback(daemon.Port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(SendAll(connection.get(),
                        "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + test.Start));
    // Up to 64 MiB, until the daemon answers.
    const std::string piece(64 * 1024, test.Filler);
    std::size_t sent = 0;
    while (sent < (std::size_t{64} << 20) && !readable(connection.get()) &&
           SendAll(connection.get(), piece)) {
      sent += piece.size();
    }
    EXPECT_LT(sent, std::size_t{64} << 20) << "the daemon never answered";
    RawResponse refused =
        ParseRawResponse(ReceiveUntilClosed(connection.get(), std::chrono::seconds(10)));
    EXPECT_EQ(refused.Status, 400);
    EXPECT_EQ(refused.Header("Connection"), "close");
    // A connection's buffer holds a header's worth and one read; the rest is never kept.
    // (Under the sanitizers the resident set says nothing of what the daemon holds.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(daemon.ResidentKib() - resident_before, 4096) << "KiB";
#endif
  }
  EXPECT_TRUE(fs::is_empty(daemon.StoragePath()));
}

// The bytes waiting unread in the receive queues of the established connections to local port
// `port`, and how many such connections there are, from /proc/net/tcp and /proc/net/tcp6.
std::pair<long, int> unreadOnPort(int port) {
  long unread = 0;
  int connections = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // The column names.
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (state != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) {
        continue;
      }
      ++connections;
      unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return {unread, connections};
}

TEST(Daemon, MemoryStaysWithinTheReadmeFormulaWithEveryConnectionAtItsLimit) {
  constexpr int kConnections = 64;
  TestDaemon daemon(R"("max_file_size": 1000, "max_connections": 64)");
  ASSERT_TRUE(daemon.Ready());
  [[maybe_unused]] long resident_before = daemon.ResidentKib();
  // Each connection holds the longest chunk-size line the daemon keeps without refusing it.
  std::vector<UniqueFd> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(ConnectLoopback(daemon.Port()));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(SendAll(held.back().get(),
                        "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                            std::string(64 * 1024 - 8, 'e')));
  }
  // Settled once the daemon has read everything sent to it.
  std::pair<long, int> unread = unreadOnPort(daemon.Port());
  for (int attempt = 0; attempt < 500 && unread != std::pair<long, int>{0, kConnections};
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unread = unreadOnPort(daemon.Port());
  }
  ASSERT_EQ(unread, (std::pair<long, int>{0, kConnections}));
  for (const UniqueFd& connection : held) EXPECT_FALSE(readable(connection.get()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // C x (128 + 64 + 8) KiB + L x 16 x 64 KiB, in KiB.
  const long bound = kConnections * (128 + 64 + 8) +
                     static_cast<long>(server::UsableCpuCount()) * 1024;
  EXPECT_LE(daemon.ResidentKib() - resident_before, bound) << "KiB";
#endif
}

TEST(Daemon, ABodyBelowTheMinimumRateIsCutAfterTheGrace) {
  TestDaemon daemon(R"("max_file_size": 100000)");
  ASSERT_TRUE(daemon.Ready());
  UniqueFd connection = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(
      SendAll(connection.get(), "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // A byte every half second never stalls, but stays far below the rate a body must keep once
  // its first ten seconds are over. Thirty seconds at most.
  bool closed = false;
  for (int round = 0; round < 60 && !closed; ++round) {
    if (!SendAll(connection.get(), "1\r\nx\r\n")) break;
    closed = WaitForClose(connection.get(), std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(closed || WaitForClose(connection.get(), std::chrono::seconds(1)));
  EXPECT_TRUE(daemon.WaitForLog("Upload abandoned after ")) << daemon.Log();
  EXPECT_TRUE(fs::is_empty(daemon.StoragePath()));
}

TEST(Daemon, TricklingChunkedUploadsLeaveTheBudgetToOthers) {
  // A cap of 10 MiB and the default budget of 1 GiB: had each chunked upload set aside the whole
  // cap, the 103rd would be refused.
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  constexpr int kTrickles = 120;
  std::vector<UniqueFd> trickles;
  for (int i = 0; i < kTrickles; ++i) {
    trickles.push_back(ConnectLoopback(daemon.Port()));
    ASSERT_TRUE(trickles.back());
    ASSERT_TRUE(SendAll(trickles.back().get(),
                        "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"));
  }
  // Each has begun: a private file of its own (its byte may wait in the store's memory).
  auto begun = [&daemon] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(daemon.StoragePath())) {
      if (entry.path().filename().string().starts_with(".upload-")) ++count;
    }
    return count;
  };
  for (int attempt = 0; attempt < 500 && begun() < kTrickles; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(begun(), kTrickles);
  RawResponse stored = HttpRequest(daemon.Port(), "POST", "/upload", "a sender who came later");
  EXPECT_EQ(stored.Status, 200) << stored.Body;
}

TEST(Daemon, ASecondSignalStopsAtOnce) {
  // No limit on the grace: the first signal waits for the upload in progress.
  TestDaemon daemon(R"("max_file_size": 1000, "stop_grace": "0")");
  ASSERT_TRUE(daemon.Ready());
  UniqueFd connection = startHalfUpload(daemon);
  ASSERT_TRUE(connection);
  ASSERT_EQ(::kill(daemon.Pid(), SIGTERM), 0);
  // Two signals sent at once may arrive as one.
  ASSERT_TRUE(daemon.WaitForLog("Stopping on signal 15: requests in progress may finish; a "
                                "second signal stops at once.\n"));
  ASSERT_EQ(::kill(daemon.Pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(10)), 0);
  EXPECT_NE(daemon.Log().find("Stopped at once on a second signal 15, 1 connections cut short."),
            std::string::npos)
      << daemon.Log();
  EXPECT_TRUE(itemsIn(daemon.StoragePath()).empty());
}

TEST(Daemon, ATakeWhoseReplyIsCutShortIsNotLoggedAsDelivered) {
  TestDaemon daemon(R"("max_file_size": 67108864)");
  ASSERT_TRUE(daemon.Ready());
  // Far more than the socket buffers of both ends hold.
  std::string id = upload(daemon, std::string(std::size_t{32} << 20, 'c'));
  ASSERT_TRUE(store::IsItemId(id)) << id;
  {
    UniqueFd connection = ConnectLoopback(daemon.Port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(SendAll(connection.get(), "GET /download/" + id + " HTTP/1.1\r\n\r\n"));
    char head[64];
    ASSERT_GT(::recv(connection.get(), head, sizeof head, 0), 0);
  }  // Closed with most of the reply unread.
  EXPECT_TRUE(daemon.WaitForLog("Item taken but its reply did not complete: " + id +
                                " (the item is gone)\n"))
      << daemon.Log();
  EXPECT_EQ(daemon.Log().find("Item retrieved and burned: " + id), std::string::npos);
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + id).Status, 404);
}

// A drop's take token and the verifier of it, as header values, for a key of 32 `seed` bytes.
struct TokenPair {
  std::string Token;
  std::string Verifier;
};
TokenPair tokenPair(char seed) {
  auto text = [](std::string_view bytes) {
    return crypto::EncodeBase64(bytes, crypto::Base64Alphabet::kUrlSafe);
  };
  std::string token = crypto::DeriveTakeToken(std::string(32, seed)).value();
  return {text(token), text(crypto::Sha256(token).value())};
}

std::string headerLine(std::string_view name, std::string_view value) {
  std::string line(name);
  line.append(": ").append(value).append("\r\n");
  return line;
}

// Who can take or delete an item: with a verifier, only the holder of its token; without one,
// anyone may take it and nobody may delete it. A refusal leaves the item in place.
TEST_P(DaemonOnEachStore, OnlyTheTokenTakesOrDeletesAnItemStoredWithItsVerifier) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  const TokenPair mine = tokenPair('m');
  const TokenPair other = tokenPair('o');
  struct Case {
    const char* Name;
    bool WithVerifier;
    const char* Method;
    std::optional<std::string> Token;
    int Status;
  };
  const Case cases[] = {
      {"right token takes", true, "GET", mine.Token, 200},
      {"wrong token", true, "GET", other.Token, 403},
      {"no token", true, "GET", std::nullopt, 403},
      {"token not in form", true, "GET", std::string("not-a-token"), 403},
      {"the verifier as token", true, "GET", mine.Verifier, 403},
      {"right token deletes", true, "DELETE", mine.Token, 204},
      {"wrong token deletes nothing", true, "DELETE", other.Token, 403},
      {"no token deletes nothing", true, "DELETE", std::nullopt, 403},
      {"older client, no token", false, "GET", std::nullopt, 200},
      {"older client, any token", false, "GET", other.Token, 200},
      {"older client's item cannot be deleted", false, "DELETE", mine.Token, 403},
  };
  for (const Case& test : cases) {
    std::string terms = test.WithVerifier ? headerLine("X-Glimra-Verifier", mine.Verifier) : "";
    RawResponse stored_reply = HttpRequest(daemon.Port(), "POST", "/upload", "sealed", terms);
    ASSERT_EQ(stored_reply.Status, 200) << test.Name;
    const std::string id = stored_reply.Body;
    std::string proof = test.Token ? headerLine("X-Glimra-Token", *test.Token) : "";
    RawResponse reply = HttpRequest(daemon.Port(), test.Method, "/download/" + id, "", proof);
    EXPECT_EQ(reply.Status, test.Status) << test.Name;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << test.Name;
    bool gone = test.Status == 200 || test.Status == 204;
    EXPECT_EQ(stored(daemon, id), !gone) << test.Name;
    if (test.Status == 200) {
      EXPECT_EQ(reply.Body, "sealed") << test.Name;
    }
    if (test.Status == 204) {
      EXPECT_EQ(reply.Body, "") << test.Name;
      EXPECT_TRUE(daemon.WaitForLog("Item deleted by its sender: " + id + "\n")) << test.Name;
    }
    if (test.Status == 403) {
      EXPECT_EQ(reply.Body, "Forbidden: the token does not match this item\n") << test.Name;
      // Refused, the item is still there for the right token (or, without a verifier, anyone).
      RawResponse taken = HttpRequest(daemon.Port(), "GET", "/download/" + id, "",
                                      headerLine("X-Glimra-Token", mine.Token));
      EXPECT_EQ(taken.Status, 200) << test.Name;
    }
  }
  EXPECT_EQ(HttpRequest(daemon.Port(), "DELETE", "/download/0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", "",
                        headerLine("X-Glimra-Token", mine.Token))
                .Status,
            404);
  // Neither a token nor a verifier reaches the log.
  std::string log = daemon.Log();
  for (const std::string& secret : {mine.Token, mine.Verifier, other.Token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Of takers and deleters that all hold the right token and are released together, exactly one
// gets the item; the others find it gone.
TEST_P(DaemonOnEachStore, TakersAndDeletersWithTheRightTokenRaceForOneItem) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  const TokenPair pair = tokenPair('r');
  constexpr int kRounds = 5;
  constexpr int kRacers = 8;
  for (int round = 0; round < kRounds; ++round) {
    RawResponse stored_reply = HttpRequest(daemon.Port(), "POST", "/upload", "contested",
                                           headerLine("X-Glimra-Verifier", pair.Verifier));
    ASSERT_EQ(stored_reply.Status, 200);
    const std::string id = stored_reply.Body;
    std::barrier start(kRacers);
    std::atomic<int> won{0};
    std::atomic<int> not_found{0};
    std::vector<std::thread> racers;
    for (int racer = 0; racer < kRacers; ++racer) {
      racers.emplace_back([&, racer] {
        start.arrive_and_wait();
        RawResponse reply = HttpRequest(daemon.Port(), racer % 2 == 0 ? "GET" : "DELETE",
                                        "/download/" + id, "", headerLine("X-Glimra-Token", pair.Token));
        if (reply.Status == 200 || reply.Status == 204) ++won;
        if (reply.Status == 404) ++not_found;
      });
    }
    for (std::thread& racer : racers) racer.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(not_found.load(), kRacers - 1) << "round " << round;
    EXPECT_FALSE(stored(daemon, id));
  }
}

// Every upload reply says when the item dies; a sender may ask for less than the retention, and
// then the item is never handed out after that time.
TEST_P(DaemonOnEachStore, UploadReplySaysWhenTheItemDiesAndAShorterLifeIsKept) {
  using std::chrono::system_clock;
  TestDaemon daemon(settings(R"("max_file_size": 1000, "retention": "1h")"));
  ASSERT_TRUE(daemon.Ready());
  auto expiresOf = [](const RawResponse& reply) {
    return ParseUtcTime(reply.Header("X-Glimra-Expires"));
  };
  struct Case {
    const char* Asked;  // Empty: no header.
    std::chrono::seconds Kept;
  };
  const Case cases[] = {{"", std::chrono::hours(1)},
                        {"48h", std::chrono::hours(1)},
                        {"30m", std::chrono::minutes(30)},
                        {"1m30s", std::chrono::seconds(90)}};
  for (const Case& test : cases) {
    std::string asked = *test.Asked ? headerLine("X-Glimra-Expire-After", test.Asked) : "";
    auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
    RawResponse reply = HttpRequest(daemon.Port(), "POST", "/upload", "x", asked);
    auto after = system_clock::now();
    ASSERT_EQ(reply.Status, 200) << test.Asked;
    std::optional<system_clock::time_point> expires = expiresOf(reply);
    ASSERT_TRUE(expires.has_value()) << reply.Headers;
    EXPECT_GE(*expires, before + test.Kept) << test.Asked;
    EXPECT_LE(*expires, after + test.Kept) << test.Asked;
  }

  // A short life: taken before it ends, the item comes out; once it has ended, it is gone and
  // removed, whatever the sweep's schedule.
  RawResponse early = HttpRequest(daemon.Port(), "POST", "/upload", "early",
                                  headerLine("X-Glimra-Expire-After", "30s"));
  ASSERT_EQ(early.Status, 200);
  EXPECT_EQ(HttpRequest(daemon.Port(), "GET", "/download/" + early.Body).Status, 200);
  RawResponse brief = HttpRequest(daemon.Port(), "POST", "/upload", "brief",
                                  headerLine("X-Glimra-Expire-After", "2s"));
  ASSERT_EQ(brief.Status, 200);
  std::optional<system_clock::time_point> end = expiresOf(brief);
  ASSERT_TRUE(end.has_value());
  while (system_clock::now() < *end + std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RawResponse late = HttpRequest(daemon.Port(), "GET", "/download/" + brief.Body);
  EXPECT_EQ(late.Status, 404);
  EXPECT_EQ(late.Body, "File not found or already burnt\n");
  EXPECT_FALSE(stored(daemon, brief.Body));
}

// Terms that cannot be read are refused before the body, and nothing is stored.
TEST_P(DaemonOnEachStore, UnreadableTermsAreRefusedAndStoreNothing) {
  TestDaemon daemon(settings());
  ASSERT_TRUE(daemon.Ready());
  const std::string verifier = tokenPair('v').Verifier;
  struct Case {
    std::string Headers;
    std::string Body;
  };
  const Case cases[] = {
      {headerLine("X-Glimra-Expire-After", "1d"),
       "X-Glimra-Expire-After must be a duration above zero, such as 90m or 2h\n"},
      {headerLine("X-Glimra-Expire-After", "0s"),
       "X-Glimra-Expire-After must be a duration above zero, such as 90m or 2h\n"},
      {headerLine("X-Glimra-Expire-After", "-5m"),
       "X-Glimra-Expire-After must be a duration above zero, such as 90m or 2h\n"},
      {headerLine("X-Glimra-Verifier", verifier.substr(0, 43)),
       "X-Glimra-Verifier must be 44 characters of padded base64url\n"},
      {headerLine("X-Glimra-Verifier", ""),
       "X-Glimra-Verifier must be 44 characters of padded base64url\n"},
  };
  for (const Case& test : cases) {
    RawResponse reply = HttpRequest(daemon.Port(), "POST", "/upload", "x", test.Headers);
    EXPECT_EQ(reply.Status, 400) << test.Headers;
    EXPECT_EQ(reply.Body, test.Body) << test.Headers;
  }
  EXPECT_TRUE(storeIsEmpty(daemon));
}

// A daemon killed in the middle of an upload that carries a verifier leaves neither an item nor
// a verifier without one.
TEST_P(DaemonOnEachStore, KilledDuringAnUploadWithAVerifierLeavesNoItemAndNoVerifier) {
  TestDaemon daemon(settings(R"("max_file_size": 16777216)"));
  ASSERT_TRUE(daemon.Ready());
  UniqueFd connection = ConnectLoopback(daemon.Port());
  ASSERT_TRUE(connection);
  // Built by append: g++ 12 at -O3 warns wrongly of overlap on a literal plus a temporary.
  std::string request("POST /upload HTTP/1.1\r\nContent-Length: 1000000\r\n");
  request.append(headerLine("X-Glimra-Verifier", tokenPair('k').Verifier)).append("\r\n");
  request.append(500000, 'k');
  ASSERT_TRUE(SendAll(connection.get(), request));
  if (GetParam() == StoreKind::kDirectory) {
    EXPECT_FALSE(waitForPrivateFile(daemon.StoragePath(), 500000).empty());
  } else {
    // The first piece has reached Redis once the upload's private key exists.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (redis_->Keys(prefix_ + "*:upload").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(redis_->Keys(prefix_ + "*:upload").empty());
  }
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  EXPECT_EQ(ReceiveUntilClosed(connection.get(), std::chrono::seconds(5)), "");
  if (GetParam() == StoreKind::kDirectory) {
    EXPECT_TRUE(itemsIn(daemon.StoragePath()).empty());
  } else {
    // Only the upload's private key, which expires by itself, may be left.
    for (const std::string& key : redis_->Keys(prefix_ + "*")) {
      EXPECT_TRUE(key.ends_with(":upload")) << key;
    }
  }
}

}  // namespace
}  // namespace glimra
