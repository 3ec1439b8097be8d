// The daemon at its connection limit: what makes room for a newcomer, what never does, the share
// of one source, and the header deadline under pressure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "test_support/daemon.hpp"
#include "test_support/exposition.hpp"

namespace glimra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection to 127.0.0.1:`port` from the loopback address `source` (any of 127.0.0.0/8).
UniqueFd connectFrom(const char* source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return UniqueFd();
  }
  return fd;
}

// One request on `fd`, kept alive, and the first bytes of its reply; "" when none came.
std::string exchange(int fd, std::string_view request) {
  if (!SendAll(fd, request)) return {};
  char reply[1024];
  ssize_t count = ::recv(fd, reply, sizeof reply, 0);
  return count > 0 ? std::string(reply, static_cast<std::size_t>(count)) : std::string();
}

// A daemon with an admin listener, so that its gauges and counters can be read.
class Pressure {
 public:
  explicit Pressure(const std::string& settings)
      : admin_port_(FreeLoopbackPort()),
        daemon_(settings + R"(, "max_file_size": 1000, "admin_address": "127.0.0.1:)" +
                std::to_string(admin_port_) + "\"") {}

  TestDaemon& Daemon() { return daemon_; }

  // Reads /metrics until `done` holds or ten seconds pass, and gives the last page.
  Exposition ScrapeUntil(const std::function<bool(const Exposition&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (true) {
      Exposition page = ParseExposition(HttpRequest(admin_port_, "GET", "/metrics").Body);
      if (done(page) || std::chrono::steady_clock::now() > deadline) return page;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  Exposition Scrape() {
    return ScrapeUntil([](const Exposition&) { return true; });
  }
  // Waits until the daemon serves `count` connections (the admin listener's are not counted).
  bool WaitForOpen(int count) {
    return ScrapeUntil([count](const Exposition& page) {
             return page.Value("glimra_connections_open") == count;
           }).Value("glimra_connections_open") == count;
  }

 private:
  int admin_port_;
  TestDaemon daemon_;
};

constexpr int kLimit = 200;
const std::string kSmallDaemon = R"("max_connections": 200, "max_connections_per_address": 0)";

// A fresh client's drop goes up and comes down whole; the upload's reply and the take's.
void expectRoundTrip(int port) {
  RawResponse stored = HttpRequest(port, "POST", "/upload", "sealed text");
  ASSERT_EQ(stored.Status, 200) << stored.Body;
  RawResponse taken = HttpRequest(port, "GET", "/download/" + stored.Body);
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Body, "sealed text");
}

TEST(ConnectionPressure, IdleAndSilentConnectionsMakeRoomForAFreshClient) {
  struct Case {
    const char* Name;
    const char* Opening;  // What each held connection sends, and whether it reads a reply.
    bool ReadsReply;
    const char* Reason;   // The label of the evictions it causes.
    const char* Other;
  };
  const Case cases[] = {
      {"kept alive and idle", "GET /nowhere HTTP/1.1\r\n\r\n", true, "idle", "silent"},
      {"silent", "", false, "silent", "idle"},
      {"header begun, never ended", "POST /upload HTTP/1.1\r\nContent-Le", false, "silent",
       "idle"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Pressure pressure(kSmallDaemon);
    ASSERT_TRUE(pressure.Daemon().Ready());
    const int port = pressure.Daemon().Port();
    std::vector<UniqueFd> held;
    for (int i = 0; i < kLimit; ++i) {
      held.push_back(ConnectLoopback(port));
      ASSERT_TRUE(held.back());
      if (test.ReadsReply) {
        ASSERT_NE(exchange(held.back().get(), test.Opening), "");
      } else {
        ASSERT_TRUE(SendAll(held.back().get(), test.Opening));
      }
      // The first waits clearly longest: the daemon's idea of when a wait began comes from the
      // threads that served the requests, which a loaded machine may run a little late.
      if (i == 0) std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_TRUE(pressure.WaitForOpen(kLimit));
    // Past the grace a header that has not come whole may be closed.
    if (!test.ReadsReply) std::this_thread::sleep_for(milliseconds(1200));

    expectRoundTrip(port);
    Exposition page = pressure.Scrape();
    EXPECT_GE(page.Value(std::string("glimra_evictions_total{reason=\"") + test.Reason + "\"}"),
              1);
    EXPECT_EQ(page.Value(std::string("glimra_evictions_total{reason=\"") + test.Other + "\"}"),
              0);
    EXPECT_EQ(page.Value("glimra_refusals_total{cause=\"connection_limit\"}"), 0);
    EXPECT_TRUE(pressure.Daemon().WaitForLog("http: at the limit of 200 connections, closed "));
    // The longest idle goes first.
    if (test.ReadsReply) {
      EXPECT_TRUE(WaitForClose(held.front().get(), seconds(10)));
    }
  }
}

TEST(ConnectionPressure, AtTheLimitOfBusyConnectionsANewcomerWaitsAndNoUploadIsCut) {
  Pressure pressure(kSmallDaemon + R"(, "min_body_rate": 0)");
  ASSERT_TRUE(pressure.Daemon().Ready());
  const int port = pressure.Daemon().Port();
  std::vector<UniqueFd> uploads;
  for (int i = 0; i < kLimit; ++i) {
    uploads.push_back(ConnectLoopback(port));
    ASSERT_TRUE(uploads.back());
    // Told to go on, each sends half its body and pauses.
    ASSERT_NE(exchange(uploads.back().get(),
                       "POST /upload HTTP/1.1\r\nContent-Length: 10\r\nConnection: close\r\n"
                       "Expect: 100-continue\r\n\r\n"),
              "");
    ASSERT_TRUE(SendAll(uploads.back().get(), "01234"));
  }
  // Well past the grace a silent header has: a body in progress is never taken for one.
  std::this_thread::sleep_for(milliseconds(1200));

  RawResponse refused = HttpRequest(port, "GET", "/nowhere");
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_TRUE(pressure.Daemon().WaitForLog(
      "Busy: a connection was refused, all 200 connections are in use\n"));

  for (UniqueFd& upload : uploads) ASSERT_TRUE(SendAll(upload.get(), "56789"));
  int stored = 0;
  for (UniqueFd& upload : uploads) {
    stored += ParseRawResponse(ReceiveUntilClosed(upload.get(), seconds(30))).Status == 200;
  }
  EXPECT_EQ(stored, kLimit);
  Exposition page = pressure.Scrape();
  EXPECT_EQ(page.Value("glimra_evictions_total{reason=\"idle\"}"), 0);
  EXPECT_EQ(page.Value("glimra_evictions_total{reason=\"silent\"}"), 0);
  EXPECT_EQ(page.Value("glimra_refusals_total{cause=\"connection_limit\"}"), 1);
}

TEST(ConnectionPressure, ASourcePastItsShareWaitsWhileOthersAreServed) {
  struct Case {
    const char* Name;
    const char* Settings;
    int SixthStatus;  // The reply to a sixth connection from 127.0.0.1.
  };
  const Case cases[] = {
      {"a share of five", R"("max_connections_per_address": 5)", 503},
      {"the address trusted",
       R"("max_connections_per_address": 5, "trusted_addresses": ["10.0.0.9", "127.0.0.1"])",
       404},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Pressure pressure(std::string(R"("max_connections": 100, )") + test.Settings);
    ASSERT_TRUE(pressure.Daemon().Ready());
    const int port = pressure.Daemon().Port();
    // The readiness probe's connection may still be open: the share is counted from a settled
    // start.
    ASSERT_TRUE(pressure.WaitForOpen(0));
    std::vector<UniqueFd> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(connectFrom("127.0.0.1", port));
      ASSERT_NE(exchange(held.back().get(), "GET /nowhere HTTP/1.1\r\n\r\n"), "");
    }
    RawResponse sixth = HttpRequest(port, "GET", "/nowhere");
    EXPECT_EQ(sixth.Status, test.SixthStatus);
    // Another source is served all the same.
    UniqueFd other = connectFrom("127.0.0.2", port);
    ASSERT_TRUE(other);
    EXPECT_EQ(ParseRawResponse(exchange(other.get(), "GET /nowhere HTTP/1.1\r\n\r\n")).Status,
              404);
    Exposition page = pressure.Scrape();
    EXPECT_EQ(page.Value("glimra_refusals_total{cause=\"address_limit\"}"),
              test.SixthStatus == 503 ? 1 : 0);
    if (test.SixthStatus != 503) continue;
    EXPECT_TRUE(pressure.Daemon().WaitForLog(
        "Busy: a connection was refused, its address holds its share of 5 connections\n"));
    // A connection that ends gives its source room again.
    held.pop_back();
    RawResponse again;
    for (int attempt = 0; attempt < 100 && again.Status != 404; ++attempt) {
      std::this_thread::sleep_for(milliseconds(20));
      again = HttpRequest(port, "GET", "/nowhere");
    }
    EXPECT_EQ(again.Status, 404);
  }
}

TEST(ConnectionPressure, BehindATrustedProxyEachForwardedClientHoldsItsShare) {
  Pressure pressure(
      R"("max_connections": 100, "max_connections_per_address": 2, "min_body_rate": 0, )"
      R"("trusted_addresses": ["127.0.0.1"], "forwarded_address_header": "X-Forwarded-For")");
  ASSERT_TRUE(pressure.Daemon().Ready());
  const int port = pressure.Daemon().Port();
  // Two uploads in progress, forwarded by the proxy (127.0.0.1) for one client.
  auto startUpload = [port](const char* source, const char* forwarded_for) {
    UniqueFd upload = connectFrom(source, port);
    std::string reply = exchange(upload.get(), std::string("POST /upload HTTP/1.1\r\n") +
                                                   "X-Forwarded-For: " + forwarded_for +
                                                   "\r\nContent-Length: 4\r\n"
                                                   "Expect: 100-continue\r\n\r\n");
    return std::make_pair(std::move(upload), ParseRawResponse(reply).Status);
  };
  auto first = startUpload("127.0.0.1", "198.51.100.1, 203.0.113.5");
  auto second = startUpload("127.0.0.1", "203.0.113.5");
  EXPECT_EQ(first.second, 100);
  EXPECT_EQ(second.second, 100);

  struct Case {
    const char* Source;
    const char* ForwardedFor;
    int Status;
  };
  const Case cases[] = {
      {"127.0.0.1", "203.0.113.5", 503},        // The client past its share.
      {"127.0.0.1", "203.0.113.6", 404},        // Another client of the proxy.
      {"127.0.0.1", "no address", 404},         // Nothing to count against: the proxy's own.
      {"127.0.0.2", "203.0.113.5", 404},        // An untrusted peer cannot name a client.
  };
  for (const Case& test : cases) {
    UniqueFd connection = connectFrom(test.Source, port);
    std::string reply = exchange(connection.get(), std::string("GET /nowhere HTTP/1.1\r\n") +
                                                       "X-Forwarded-For: " + test.ForwardedFor +
                                                       "\r\n\r\n");
    EXPECT_EQ(ParseRawResponse(reply).Status, test.Status) << test.Source << " " << test.ForwardedFor;
  }
  EXPECT_TRUE(pressure.Daemon().WaitForLog(
      "Busy: a request was refused, the address it was forwarded for holds its share of 2 "
      "connections\n"));
  // A forwarded request that ends gives its client room again.
  ASSERT_TRUE(SendAll(first.first.get(), "done"));
  EXPECT_EQ(ParseRawResponse(exchange(first.first.get(), "")).Status, 200);
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 404; ++attempt) {
    std::this_thread::sleep_for(milliseconds(20));
    UniqueFd again = connectFrom("127.0.0.1", port);
    status = ParseRawResponse(exchange(again.get(), "GET /nowhere HTTP/1.1\r\n"
                                                    "X-Forwarded-For: 203.0.113.5\r\n\r\n"))
                 .Status;
  }
  EXPECT_EQ(status, 404);
}

TEST(ConnectionPressure, AboveTheHighWaterMarkAHeaderHasTheShorterDeadline) {
  struct Case {
    int Connections;  // Of 8 allowed; more than 6 is above the high-water mark.
    bool Closed;      // Whether any is closed well before the 60 s header deadline.
  };
  for (Case test : {Case{7, true}, Case{2, false}}) {
    SCOPED_TRACE(test.Connections);
    Pressure pressure(
        R"("max_connections": 8, "max_connections_per_address": 0, "header_timeout": "60s", )"
        R"("header_timeout_under_pressure": "1s")");
    ASSERT_TRUE(pressure.Daemon().Ready());
    std::vector<UniqueFd> held;
    for (int i = 0; i < test.Connections; ++i) {
      held.push_back(ConnectLoopback(pressure.Daemon().Port()));
      ASSERT_TRUE(SendAll(held.back().get(), "GET /nowhere HTTP/1.1\r\n"));
    }
    // Closing some brings the daemon below the mark again, which ends the pressure: which ones
    // go first depends on the order in which the loops look.
    std::vector<pollfd> watched;
    for (const UniqueFd& connection : held) watched.push_back({connection.get(), POLLIN, 0});
    int closed = ::poll(watched.data(), watched.size(), 4000);
    EXPECT_EQ(closed > 0, test.Closed);
  }
}

}  // namespace
}  // namespace glimra
