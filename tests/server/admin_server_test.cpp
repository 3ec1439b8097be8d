/*
 * Tests the daemon's admin listener, which answers /healthz and /metrics on a port of its own. The
 * first tests call the parsing, routing and reply functions directly; the rest start a real
 * daemon, send requests to its public port and read the effect on the admin port. Counters are
 * compared as differences between two scrapes, and because the daemon finishes its bookkeeping
 * after a client has its answer, the tests poll until the page settles before they compare.
 */
#include "server/admin_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "test_support/daemon.hpp"
#include "test_support/exposition.hpp"

namespace glimra::server {
namespace {

TEST(AdminServer, ParsesHostAndPort) {
  struct Case {
    const char* Text;
    const char* Host;  // Null when the text is refused.
    std::uint16_t Port;
  };
  // The port is plain decimal digits from 0 to 65535, with no sign and no leading zeros, so 009100
  // is refused though its value would fit. An IPv6 host needs brackets, because in "::1:9100"
  // nothing tells the port from the last group of the address. The brackets are not part of Host.
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100}, {"[::1]:9100", "::1", 9100},
      {"0.0.0.0:0", "0.0.0.0", 0},           {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:65536", nullptr, 0},       {"127.0.0.1:009100", nullptr, 0},
      {"127.0.0.1", nullptr, 0},             {":9100", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},            {"127.0.0.1:91a0", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},          {"::1:9100", nullptr, 0},
      {"[]:9100", nullptr, 0},               {"", nullptr, 0},
      {"127.0.0.1:+91", nullptr, 0},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.Text);
    std::optional<AdminEndpoint> parsed = ParseAdminAddress(one.Text);
    if (one.Host == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Host, one.Host);
    EXPECT_EQ(parsed->Port, one.Port);
    // Shown as it was written.
    EXPECT_EQ(ShownAddress(parsed->Host, std::to_string(parsed->Port)), one.Text);
  }
}

TEST(AdminServer, RoutesOnlyReadsOfItsTwoPaths) {
  struct Case {
    const char* Method;
    const char* Target;
    AdminRoute Route;
  };
  // The path is matched as written: a query is cut off first, but a trailing slash or a ".." makes
  // it another path. The path is judged before the method, so POST /upload is not found, while
  // POST /metrics is a method not allowed.
  const Case cases[] = {
      {"GET", "/healthz", AdminRoute::kHealth},
      {"HEAD", "/healthz", AdminRoute::kHealth},
      {"GET", "/metrics", AdminRoute::kMetrics},
      {"GET", "/metrics?name[]=x", AdminRoute::kMetrics},
      {"POST", "/metrics", AdminRoute::kMethodNotAllowed},
      {"DELETE", "/healthz", AdminRoute::kMethodNotAllowed},
      {"GET", "/", AdminRoute::kNotFound},
      {"GET", "/metrics/", AdminRoute::kNotFound},
      {"GET", "/healthz/../metrics", AdminRoute::kNotFound},
      {"GET", "/upload", AdminRoute::kNotFound},
      {"POST", "/upload", AdminRoute::kNotFound},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(std::string(one.Method) + " " + one.Target);
    EXPECT_EQ(MatchAdminRoute(one.Method, one.Target), one.Route);
  }
}

// A health check that succeeded gives 200 and "ok"; a failed one gives 503 with the error's
// message after "unavailable: ", so whoever probes the daemon sees the cause in the body.
TEST(AdminServer, HealthAndMetricsReplies) {
  AdminReply healthy = HealthReply(Result<void>());
  EXPECT_EQ(healthy.Status, 200u);
  EXPECT_EQ(healthy.Body, "ok\n");
  AdminReply sick = HealthReply(Error::Unavailable("open /srv/x/.check-1: No such file"));
  EXPECT_EQ(sick.Status, 503u);
  EXPECT_EQ(sick.Body, "unavailable: open /srv/x/.check-1: No such file\n");
  AdminReply metrics = MetricsReply("a 1\n");
  EXPECT_EQ(metrics.Status, 200u);
  EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics.Body, "a 1\n");
}

// A real daemon with its admin listener on another free loopback port.
class AdminListenerTest : public testing::Test {
 protected:
  AdminListenerTest()
      : admin_port_(FreeLoopbackPort()),
        daemon_(R"("max_file_size": 100, "admin_address": "127.0.0.1:)" +
                std::to_string(admin_port_) + "\"") {}

  // Reads /metrics until `done` holds for it or five seconds pass, and gives the last page. The
  // page must keep the format every time.
  Exposition scrapeUntil(const std::function<bool(const Exposition&)>& done) {
    // The deadline is looked at only after a page has been fetched, so at least one page is always
    // read. On a timeout the last page is returned without a failure, which is why callers must
    // check the values they waited for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      RawResponse response = HttpRequest(admin_port_, "GET", "/metrics");
      EXPECT_EQ(response.Status, 200);
      EXPECT_EQ(response.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      Exposition page = ParseExposition(response.Body);
      EXPECT_EQ(page.Problem, "");
      if (done(page) || std::chrono::steady_clock::now() > deadline) return page;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Exposition scrape() {
    // A condition that always holds makes this a single read.
    return scrapeUntil([](const Exposition&) { return true; });
  }

  // Must stay declared before daemon_: members are initialised in the order of declaration, and
  // the daemon's settings are built from this port.
  int admin_port_;
  TestDaemon daemon_;
};

TEST_F(AdminListenerTest, CountersMoveByExactlyTheRequestsMade) {
  ASSERT_TRUE(daemon_.Ready());
  ASSERT_TRUE(daemon_.WaitForLog("Health and metrics on 127.0.0.1:" + std::to_string(admin_port_) +
                                 " (/healthz, /metrics)\n"));
  // The readiness probe's connection may still be open on the daemon's side: the gauges are
  // compared from a settled start.
  Exposition before = scrapeUntil(
      [](const Exposition& page) { return page.Value("glimra_connections_open") == 0; });
  // Repeats the condition of the wait, which may have ended by timeout. That the gauge can read 0
  // in a page served over the admin port also shows that admin connections are not counted in it.
  ASSERT_EQ(before.Value("glimra_connections_open"), 0);
  const int port = daemon_.Port();

  RawResponse stored = HttpRequest(port, "POST", "/upload", "0123456789");
  ASSERT_EQ(stored.Status, 200);
  // 200 bytes exceed the max_file_size of 100 given by the fixture.
  EXPECT_EQ(HttpRequest(port, "POST", "/upload", std::string(200, 'x')).Status, 413);
  // Read before the download below, as the stored item exists only between the two.
  Exposition middle = scrape();
  EXPECT_EQ(middle.Value("glimra_items_stored"), 1);

  // A download takes the item away, so the same path gives the content once and 404 from then on.
  EXPECT_EQ(HttpRequest(port, "GET", "/download/" + stored.Body).Body, "0123456789");
  EXPECT_EQ(HttpRequest(port, "GET", "/download/" + stored.Body).Status, 404);
  EXPECT_EQ(HttpRequest(port, "GET", "/upload").Status, 405);

  // The refused upload's connection drains what the client sends for a moment before it closes
  // and its request is counted.
  auto settled = [&before](const Exposition& page) {
    return page.Value("glimra_connections_open") == 0 &&
           page.Value("glimra_request_duration_seconds_count{route=\"upload\"}") ==
               before.Value("glimra_request_duration_seconds_count{route=\"upload\"}") + 2;
  };
  Exposition after = scrapeUntil(settled);
  // The expected change of each sample from `before` to `after`. The 10 sent bytes are the one
  // downloaded body; the text of the 404, 405 and 413 answers is not counted. The 405 moves no
  // refusal cause either, only the "other" duration count.
  const std::pair<const char*, double> moved[] = {
      {"glimra_uploads_total{outcome=\"stored\"}", 1},
      {"glimra_uploads_total{outcome=\"refused\"}", 1},
      {"glimra_uploads_total{outcome=\"busy\"}", 0},
      {"glimra_uploads_total{outcome=\"failed\"}", 0},
      {"glimra_uploads_total{outcome=\"abandoned\"}", 0},
      {"glimra_takes_total{outcome=\"taken\"}", 1},
      {"glimra_takes_total{outcome=\"not_found\"}", 1},
      {"glimra_takes_total{outcome=\"failed\"}", 0},
      {"glimra_refusals_total{cause=\"too_large\"}", 1},
      {"glimra_refusals_total{cause=\"malformed\"}", 0},
      {"glimra_refusals_total{cause=\"upload_budget\"}", 0},
      {"glimra_refusals_total{cause=\"no_room\"}", 0},
      {"glimra_refusals_total{cause=\"connection_limit\"}", 0},
      // The refused body was never read: only the stored one counts.
      {"glimra_received_bytes_total", 10},
      {"glimra_sent_bytes_total", 10},
      {"glimra_request_duration_seconds_count{route=\"upload\"}", 2},
      {"glimra_request_duration_seconds_count{route=\"download\"}", 2},
      {"glimra_request_duration_seconds_count{route=\"other\"}", 1},
      {"glimra_uploads_in_flight", 0},
      {"glimra_connections_open", 0},
      {"glimra_sweep_removed_total", 0},
  };
  for (const auto& [sample, delta] : moved) {
    EXPECT_EQ(after.Value(sample) - before.Value(sample), delta) << sample;
  }
  // An absolute value, not a difference: the one item stored was taken again.
  EXPECT_EQ(after.Value("glimra_items_stored"), 0);
}

TEST_F(AdminListenerTest, HealthTurnsUnavailableWhileTheStorageDirectoryIsGone) {
  ASSERT_TRUE(daemon_.Ready());
  RawResponse healthy = HttpRequest(admin_port_, "GET", "/healthz");
  EXPECT_EQ(healthy.Status, 200);
  EXPECT_EQ(healthy.Body, "ok\n");

  // Removing the directory works as root too, where mode bits would not stop a write.
  std::filesystem::remove_all(daemon_.StoragePath());
  RawResponse sick = HttpRequest(admin_port_, "GET", "/healthz");
  EXPECT_EQ(sick.Status, 503);
  // Only the start is compared, since the name of the probe file goes on after ".check-". The
  // reason is looked for separately.
  EXPECT_EQ(sick.Body.rfind("unavailable: open uploads/.check-", 0), 0u) << sick.Body;
  EXPECT_NE(sick.Body.find("No such file or directory"), std::string::npos) << sick.Body;
  // Nothing to count, so the page leaves the figure out.
  EXPECT_EQ(scrape().Samples.count("glimra_items_stored"), 0u);

  // Health is probed anew for each request, so the daemon recovers without a restart once the
  // directory is back.
  std::filesystem::create_directory(daemon_.StoragePath());
  EXPECT_EQ(HttpRequest(admin_port_, "GET", "/healthz").Status, 200);
  // The probe leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(daemon_.StoragePath()));
}

TEST(AdminListener, HealthSaysWhyWhileUploadsAreRefusedForWantOfSpace) {
  const int admin_port = FreeLoopbackPort();
  // 4611686018427387904 is 2^62 bytes, more free space than a real disk offers and still within a
  // signed 64-bit integer, so the daemon starts normally but has too little room from its first
  // moment.
  TestDaemon daemon(R"("max_file_size": 100, "min_free_space": 4611686018427387904, )"
                    R"("admin_address": "127.0.0.1:)" +
                    std::to_string(admin_port) + "\"");
  ASSERT_TRUE(daemon.Ready());
  RawResponse health = HttpRequest(admin_port, "GET", "/healthz");
  EXPECT_EQ(health.Status, 503);
  EXPECT_EQ(health.Body,
            "unavailable: the storage file system has less free space than allowed "
            "(min_free_space): new uploads are refused\n");
  EXPECT_EQ(HttpRequest(daemon.Port(), "POST", "/upload", "x").Status, 503);
  Exposition page = ParseExposition(HttpRequest(admin_port, "GET", "/metrics").Body);
  // One upload was tried, so the cause counts 1: the failed health check before it is not a
  // refusal. The budget counter must stay at 0 although both causes concern space for uploads.
  EXPECT_EQ(page.Value("glimra_refusals_total{cause=\"no_room\"}"), 1);
  EXPECT_EQ(page.Value("glimra_refusals_total{cause=\"upload_budget\"}"), 0);
}

TEST_F(AdminListenerTest, OtherMethodsAndPathsAreRefused) {
  ASSERT_TRUE(daemon_.Ready());
  RawResponse head = HttpRequest(admin_port_, "HEAD", "/healthz");
  EXPECT_EQ(head.Status, 200);
  // HEAD announces the length that GET would send, the three bytes of "ok\n", but carries no body.
  EXPECT_EQ(head.Header("Content-Length"), "3");
  EXPECT_EQ(head.Body, "");
  RawResponse post = HttpRequest(admin_port_, "POST", "/metrics", "x");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  // /upload belongs to the public port; here it is an unknown path for either method, hence 404
  // and not 405.
  EXPECT_EQ(HttpRequest(admin_port_, "GET", "/upload").Status, 404);
  EXPECT_EQ(HttpRequest(admin_port_, "POST", "/upload", "abc").Status, 404);
  // Nothing asked of the admin listener reached the store.
  EXPECT_TRUE(std::filesystem::is_empty(daemon_.StoragePath()));
  // SIGTERM still stops the daemon gracefully, its admin listener with it.
  ASSERT_EQ(::kill(daemon_.Pid(), SIGTERM), 0);
  // Status 0 means that the daemon ended by itself after the signal; a process killed by SIGTERM
  // would have no exit status of its own.
  EXPECT_EQ(daemon_.WaitForExit(std::chrono::seconds(10)), 0);
}

TEST(AdminListener, AbsentMeansThePublicPortAnswersAsAlways) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  // The answer to a path that surely does not exist serves as the yardstick, so the test does not
  // depend on the wording of the public 404.
  RawResponse unknown = HttpRequest(daemon.Port(), "GET", "/nothing");
  for (const char* path : {"/metrics", "/healthz"}) {
    RawResponse response = HttpRequest(daemon.Port(), "GET", path);
    EXPECT_EQ(response.Status, unknown.Status) << path;
    EXPECT_EQ(response.Body, unknown.Body) << path;
  }
  EXPECT_EQ(daemon.Log().find("Health and metrics"), std::string::npos);
}

TEST(AdminListener, AnAddressThatCannotBeListenedOnStopsStartUp) {
  int held_port = 0;
  // The descriptor must live until the end of the test, as the port stays in use only while it is
  // open.
  UniqueFd holder = HoldLoopbackPort(held_port);
  ASSERT_TRUE(holder);
  std::string taken = "127.0.0.1:" + std::to_string(held_port);

  struct Case {
    std::string Address;
    std::string Log;
  };
  // Both addresses get through the settings file and fail when the listener is opened. "localhost"
  // fails because a host name is not looked up; the second fails because `holder` has the port.
  const Case cases[] = {
      {"localhost:9100", "admin listen tcp localhost:9100: invalid address\n"},
      {taken, "admin listen tcp " + taken + ": bind: Address already in use\n"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.Address);
    TempDir directory;
    // The public port is a free one, so the admin address is the only thing that can stop the
    // start.
    std::string port = std::to_string(FreeLoopbackPort());
    std::ofstream(directory.path() + "/glimra.json")
        << R"({"port":")" << port << R"(","bind_address":"127.0.0.1","storage_path":"s",)"
        << R"("max_file_size":7,"admin_address":")" << one.Address << R"("})";
    ProcessOutput output = RunProcess({GlimraBinary(), "server"}, directory.path());
    EXPECT_EQ(output.ExitStatus, 1);
    // The banner is already out when the admin listener fails, so standard output is not empty
    // here, unlike after a fault in the settings file.
    EXPECT_EQ(output.Stdout,
              "Glimra Daemon listening on 127.0.0.1:" + port + " (Storage: s, MaxSize: 7 bytes)\n");
    EXPECT_NE(output.Stderr.find(one.Log), std::string::npos) << output.Stderr;
  }
}

}  // namespace
}  // namespace glimra::server
