// The HTTP server in this process, in front of a store in memory that fails on demand: the
// branches a real directory does not reach. Its taken items have no descriptor, so the server
// sends them piece by piece.
#include "server/http_server.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "test_support/daemon.hpp"
#include "test_support/memory_store.hpp"
#include "test_support/memory_stream.hpp"

namespace glimra::server {
namespace {

// Exercises the HTTP server in two ways. The fixture runs the server's loop on a second thread and
// talks to it over loopback sockets, switching faults in the shared store on and off between
// requests. The ServeStream tests use neither socket nor thread: they feed prepared request bytes
// through a stream in memory and inspect the output afterwards. Log lines are checked through
// captured stderr, so capture has to begin before the first request. A fixture test that checks
// the log must first stop and join the loop, so its requests come before that.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.BindAddress = "127.0.0.1";
    // 1,048,576 bytes, above the 200,000 and 300,000 byte bodies sent below, so the size limit
    // never decides the outcome of a fixture test.
    config_.MaxFileSize = 1 << 20;
    server_ = std::make_unique<HttpServer>(config_, store_, metrics_);
    Result<void> opened = server_->Open();
    // A failure here returns before the thread starts; TearDown still runs and finds nothing to
    // join.
    ASSERT_TRUE(opened.ok()) << opened.error().Message;
    // Read before the loop starts and before a test body runs, so requests go to the port the
    // server opened.
    port_ = server_->Port();
    runner_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Stop comes before join, which would otherwise wait for a loop nobody ended. After
    // logOnceStopped this is a second Stop, and joinable() skips the second join, which would
    // throw.
    if (server_) server_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  // The daemon still answers a fresh connection.
  void expectServing() { EXPECT_EQ(HttpRequest(port_, "GET", "/upload").Status, 405); }

  // What the server logged since CaptureStderr, once it has stopped: a loop writes the lines of a
  // pass after the replies of that pass, and all it holds when it ends.
  std::string logOnceStopped() {
    server_->Stop();
    runner_.join();
    return testing::internal::GetCapturedStderr();
  }

  Config config_;
  // Declared before server_, and so destroyed after it. Faults set here take effect in the running
  // server.
  MemoryStore store_;
  Metrics metrics_;
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  int port_ = 0;
};

TEST_F(HttpServerTest, RandomSourceFailureAbandonsTheRequestAndServesOn) {
  testing::internal::CaptureStderr();
  store_.Fail(MemoryStore::Failure::kRandomSource);
  // An empty result means the connection ended without even a status line.
  EXPECT_EQ(SendRawHttp(port_, "POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), "");
  EXPECT_EQ(
      SendRawHttp(port_, "GET /download/0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b HTTP/1.1\r\n\r\n"),
      "");
  // Cleared before the next request, so that expectServing tests recovery and not the fault.
  store_.Fail(MemoryStore::Failure::kNone);
  expectServing();
  std::string log = logOnceStopped();
  EXPECT_NE(log.find("http: abandoning upload: the random source failed\n"), std::string::npos);
  EXPECT_NE(log.find("http: abandoning download: the random source failed\n"), std::string::npos);
  EXPECT_TRUE(store_.Items().empty());
}

TEST_F(HttpServerTest, WriteFailureIsAStorageErrorAndLeavesNothing) {
  testing::internal::CaptureStderr();
  store_.Fail(MemoryStore::Failure::kWrite);
  // Declared and chunked, and a body of several pieces: the rest of it is still read, so the
  // connection carries on.
  std::string body(200000, 'w');
  // Both requests travel on one connection. The second can only be answered if the server consumed
  // exactly the 200,000 declared bytes of the first, and its Connection: close ends the exchange.
  std::string replies = SendRawHttp(
      port_, "POST /upload HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body +
                 "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n");
  std::string log = logOnceStopped();
  RawResponse first = ParseRawResponse(replies);
  EXPECT_EQ(first.Status, 500);
  // Only the 14 bytes of the message are compared, because the second reply follows in the same
  // buffer.
  EXPECT_EQ(first.Body.substr(0, 14), "Storage error\n");
  // Searching from offset 1 skips the status line at offset 0 and finds the second 500. If there
  // is none, the inner find gives npos and the outer search from there fails too.
  EXPECT_NE(replies.find("Storage error\n", replies.find("HTTP/1.1 500", 1)), std::string::npos)
      << replies;
  EXPECT_NE(log.find("Disk write error: write fake: No space left on device\n"), std::string::npos);
  EXPECT_TRUE(store_.Items().empty());
  EXPECT_EQ(store_.UploadsInFlight(), 0);
}

TEST_F(HttpServerTest, ExceptionEndsOnlyItsConnection) {
  testing::internal::CaptureStderr();
  store_.Fail(MemoryStore::Failure::kOutOfMemory);
  // Opened before the failing upload, so that it is a neighbour of the connection that breaks.
  UniqueFd other = ConnectLoopback(port_);
  ASSERT_TRUE(other);
  EXPECT_EQ(SendRawHttp(port_, "POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), "");
  store_.Fail(MemoryStore::Failure::kNone);
  // A connection that was open all along still works, and so do new ones.
  ASSERT_TRUE(SendAll(other.get(), "GET /upload HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ParseRawResponse(ReceiveUntilClosed(other.get(), std::chrono::seconds(5))).Status, 405);
  expectServing();
  std::string log = logOnceStopped();
  EXPECT_NE(log.find("http: connection failed: std::bad_alloc\n"), std::string::npos) << log;
  // The exception must not leave the half-made upload counted as open.
  EXPECT_EQ(store_.UploadsInFlight(), 0);
}

TEST_F(HttpServerTest, ReadFailureBeforeTheHeadIsAReadErrorAndLeavesTheItem) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  store_.Put(id, "kept");
  store_.Fail(MemoryStore::Failure::kRead);
  RawResponse response = HttpRequest(port_, "GET", "/download/" + id);
  // The status can still be 500 because the read fails before a 200 has been sent.
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Body, "Read error\n");
  EXPECT_EQ(store_.Items().count(id), 1u);
}

TEST_F(HttpServerTest, ItemsWithoutADescriptorAreSentPieceByPiece) {
  std::string body;
  // Counting up gives "0,1,2," and so on to 300,002 bytes. Unlike one repeated letter, this shows
  // pieces that were swapped, lost or sent twice.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  testing::internal::CaptureStderr();
  RawResponse stored = HttpRequest(port_, "POST", "/upload", body);
  ASSERT_EQ(stored.Status, 200);
  // The upload's reply body goes into the path as it stands, so it has to be the bare id.
  RawResponse taken = HttpRequest(port_, "GET", "/download/" + stored.Body);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(taken.Status, 200);
  EXPECT_EQ(taken.Header("Content-Length"), std::to_string(body.size()));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 300,000 bytes.
  EXPECT_TRUE(taken.Body == body);
  EXPECT_TRUE(store_.Items().empty());
}

// The statuses of the replies in `output`, in order.
std::vector<unsigned> Statuses(const std::string& output) {
  std::vector<unsigned> statuses;
  for (std::size_t at = output.find("HTTP/1.1 "); at != std::string::npos;
       at = output.find("HTTP/1.1 ", at + 1)) {
    // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 404 Not Found" the three at offset 9 give
    // 404. Bodies are searched as well, so test items must not contain that text.
    statuses.push_back(static_cast<unsigned>(std::stoul(output.substr(at + 9, 3))));
  }
  return statuses;
}

TEST(ServeStream, RepliesDoNotDependOnHowTheBytesArrive) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  const std::string item(20000, 'i');
  // Four requests back to back: the first takes the item, the second finds it gone, the third has
  // a path to be normalised, and the last declares a body that never follows.
  const std::string requests = "GET /download/" + id +
                               " HTTP/1.1\r\nHost: a\r\n\r\n"
                               "GET /download/" +
                               id +
                               " HTTP/1.1\r\nHost: a\r\n\r\n"
                               "GET /a/../download HTTP/1.1\r\nHost: a\r\n\r\n"
                               "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  // One entry per request byte covers the input at size 1 and more than covers it at size 7.
  const Case cases[] = {
      {"whole", {}},
      {"byte by byte", std::vector<std::size_t>(requests.size(), 1)},
      {"seven at a time", std::vector<std::size_t>(requests.size(), 7)},
  };
  Config config;
  // The declared 5000 exceeds this, which gives the 413. The 20,000 byte item is put straight into
  // the store and is still served.
  config.MaxFileSize = 1000;
  std::string first_output;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since the first request removes the item.
    MemoryStore store;
    store.Put(id, item);
    MemoryStream stream(requests, c.pieces);
    testing::internal::CaptureStderr();
    ServeStream(stream, config, store);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Statuses(stream.Output()), (std::vector<unsigned>{200, 404, 301, 413}));
    // The next status line must follow the item's last byte directly, with nothing stray between
    // replies.
    EXPECT_NE(stream.Output().find("\r\n\r\n" + item + "HTTP/1.1 404"), std::string::npos);
    // The first case sets the reference for the others. Exact equality also requires that replies
    // carry nothing that varies from run to run.
    if (first_output.empty()) first_output = stream.Output();
    EXPECT_EQ(stream.Output(), first_output);
    EXPECT_TRUE(store.Items().empty());
  }
}

TEST(ServeStream, UploadFramingFaultsHangUpsAndOverlongLinesHaveTheirOwnReplies) {
  const std::string chunked = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers = chunked + "3\r\nabc\r\n0\r\n";
  // Each line is only 16 bytes and the blank line completes the message, so it is the amount,
  // 160,000 bytes, that gets it refused.
  for (int i = 0; i < 10000; ++i) many_trailers += "X-Pad: trailer\r\n";
  many_trailers += "\r\n";
  struct Case {
    const char* Name;
    std::string Input;  // Followed by the end of the stream.
    // Empty means that no output at all is expected.
    const char* Output;  // What the server sends first, up to its length.
    const char* Log;     // A line the log must hold.
  };
  const Case cases[] = {
      // Limited like a header, and never read to the end first.
      {"an endless chunk extension", chunked + "5;" + std::string(300000, 'e'),
       "HTTP/1.1 400 Bad Request", "Upload rejected: malformed body framing"},
      {"an endless trailer field", chunked + "0\r\nX-T: " + std::string(300000, 't'),
       "HTTP/1.1 400 Bad Request", "Upload rejected: malformed body framing"},
      {"ten thousand trailer lines", many_trailers, "HTTP/1.1 400 Bad Request",
       "Upload rejected: malformed body framing"},
      // Malformed framing is a bad request, not one too large.
      {"a chunk size with 0x", chunked + "0x3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Upload rejected: malformed body framing"},
      {"a negative chunk size", chunked + "-3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Upload rejected: malformed body framing"},
      {"bare line feeds", chunked + "3\nabc\n0\n\n", "HTTP/1.1 400 Bad Request",
       "Upload rejected: malformed body framing"},
      // A client that hangs up mid-body gets no reply and is not told it sent too much.
      {"a declared body cut short",
       "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf", "",
       "Upload abandoned after 4 bytes: the client hung up"},
      {"a chunked body cut short", chunked + "4\r\nhalf\r\n", "",
       "Upload abandoned after 4 bytes: the client hung up"},
      // HTTP/1.0 knows no 100 Continue: its client sends the body anyway.
      {"an HTTP/1.0 client that expects 100",
       "POST /upload HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.0 200 OK", "Stored new item"},
      {"an HTTP/1.1 client that expects 100",
       "POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "Stored new item"},
  };
  Config config;
  // Larger than the longest input here, so a rejection cannot be put down to the file size limit.
  config.MaxFileSize = 1 << 20;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    MemoryStore store;
    MemoryStream stream(test.Input);
    testing::internal::CaptureStderr();
    ServeStream(stream, config, store);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stream.Output().substr(0, std::strlen(test.Output)), test.Output)
        << stream.Output().substr(0, 200);
    // An empty prefix matches any output, so silence needs its own check.
    if (std::strlen(test.Output) == 0) {
      EXPECT_EQ(stream.Output(), "");
    }
    EXPECT_NE(log.find(test.Log), std::string::npos) << log;
    EXPECT_EQ(log.find("too large"), std::string::npos) << log;
    EXPECT_EQ(store.UploadsInFlight(), 0);
    // The view compares text, where two const char pointers would compare addresses. Only the
    // stored cases may leave an item behind.
    if (std::string_view(test.Log) != "Stored new item") {
      EXPECT_TRUE(store.Items().empty());
    }
  }
}

TEST(ServeStream, TakeRepliesForbidCaching) {
  const std::string id = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  for (std::size_t size : {std::size_t{10}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    MemoryStore store;
    store.Put(id, std::string(size, 'c'));
    // The same id twice: the first request takes the item and the second gets the 404, whose
    // header is checked too.
    MemoryStream stream("GET /download/" + id + " HTTP/1.1\r\n\r\nGET /download/" + id +
                        " HTTP/1.1\r\n\r\n");
    testing::internal::CaptureStderr();
    ServeStream(stream, Config{}, store);
    testing::internal::GetCapturedStderr();
    RawResponse taken = ParseRawResponse(stream.Output());
    EXPECT_EQ(taken.Status, 200);
    EXPECT_EQ(taken.Header("Cache-Control"), "no-store");
    std::size_t second = stream.Output().find("HTTP/1.1 404");
    // Must stop the test here, because substr with npos would throw.
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(ParseRawResponse(stream.Output().substr(second)).Header("Cache-Control"),
              "no-store");
  }
}

}  // namespace
}  // namespace glimra::server
