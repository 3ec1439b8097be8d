#include "client/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support/captured_stream.hpp"
#include "test_support/daemon.hpp"

namespace glimra::client {
namespace {

// A loopback server that answers one connection after another with canned replies, one per
// connection in order, and keeps every request it received as raw bytes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until every reply was given (or the server gave up) and returns the requests.
  const std::vector<std::string>& Requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  static bool requestComplete(const std::string& received) {
    std::size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string_view head(received.data(), head_end);
    if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) {
      return received.ends_with("\r\n0\r\n\r\n");
    }
    return true;
  }

  void serve() {
    for (const std::string& reply : replies_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) <= 0) return;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string received;
      char buffer[65536];
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!requestComplete(received) && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
      }
      requests_.push_back(received);
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The chunks of a chunked body, in order.
std::vector<std::string> decodeChunks(std::string_view body) {
  std::vector<std::string> chunks;
  while (true) {
    std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return chunks;
    std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    if (size == 0) return chunks;
    chunks.emplace_back(body.substr(line_end + 2, size));
    body.remove_prefix(line_end + 2 + size + 2);
  }
}

std::string bar(int filled, const std::string& percent, bool line_break) {
  return "\r\x1b[36mProgress: [" + std::string(filled, '=') + std::string(20 - filled, '-') + "] " +
         percent + "%\x1b[0m" + (line_break ? "\n" : "");
}

TEST(HttpPost, StreamsChunkedBodyWithoutExpectAndKeepsReasonPhrase) {
  ScriptedServer server({
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
      "File too large\n",
  });
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  MemorySource source(body);
  CapturedStream progress;
  TrackedReader tracked(source, static_cast<std::int64_t>(body.size()), progress.get());

  Result<HttpResponse> response = HttpPost(server.Url("/upload"), "text/plain", tracked);
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().StatusCode, 413);
  EXPECT_EQ(response.value().Status, "413 Request Entity Too Large");
  EXPECT_EQ(response.value().ContentLength, 15);
  EXPECT_EQ(response.value().Body, "File too large\n");

  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string& request = server.Requests()[0];
  std::size_t head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = request.substr(0, head_end + 2);
  EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

  std::vector<std::string> chunks = decodeChunks(std::string_view(request).substr(head_end + 4));
  std::string sent;
  for (const std::string& chunk : chunks) {
    EXPECT_LE(chunk.size(), kMaxUploadRead);
    sent += chunk;
  }
  EXPECT_EQ(sent, body);
  EXPECT_GE(chunks.size(), 4u);
  EXPECT_EQ(tracked.BytesRead, 100000);
  // The upload ends with two full bars: the read that completes the body and the one that finds
  // its end.
  EXPECT_TRUE(progress.text().ends_with(bar(20, "100.00", true) + bar(20, "100.00", true)));
}

TEST(HttpPost, SourceFailureAbortsWithItsMessage) {
  class BrokenSource final : public ByteSource {
   public:
    Result<std::size_t> Read(std::span<char>) override { return Error::Io("read x: I/O error"); }
  };
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  BrokenSource source;
  std::string url = server.Url("/upload");
  Result<HttpResponse> response = HttpPost(url, "text/plain", source);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Message, "Post \"" + url + "\": read x: I/O error");
}

TEST(HttpGet, MetersDeclaredLengthToTheEnd) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/download/x"), {progress.get(), 10485760});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().StatusCode, 200);
  EXPECT_EQ(response.value().Status, "200 OK");
  EXPECT_EQ(response.value().Body, "hello");
  EXPECT_EQ(progress.text(), bar(20, "100.00", true) + bar(20, "100.00", true));
  EXPECT_TRUE(server.Requests()[0].starts_with("GET /download/x HTTP/1.1\r\n"));
}

TEST(HttpGet, UndeclaredLengthIsMeasuredAgainstFallback) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(250, 'z')});
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/d"), {progress.get(), 1000});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().ContentLength, -1);
  EXPECT_EQ(response.value().Body, std::string(250, 'z'));
  EXPECT_TRUE(progress.text().ends_with(bar(5, "25.00", false) + bar(5, "25.00", false)))
      << progress.text();
}

TEST(HttpGet, OtherStatusesGetNoBar) {
  ScriptedServer server({
      "HTTP/1.1 404 Not Found\r\nContent-Length: 32\r\n\r\nFile not found or already burnt\n",
  });
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/download/x"), {progress.get(), 10485760});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().StatusCode, 404);
  EXPECT_EQ(response.value().Status, "404 Not Found");
  EXPECT_EQ(response.value().Body, "File not found or already burnt\n");
  EXPECT_EQ(progress.text(), "");
}

TEST(HttpGet, FollowsRedirectsAndReportsTheFinalReply) {
  ScriptedServer server({
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /download/\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nmove",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
  });
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/download"), {progress.get(), 10485760});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().Status, "200 OK");
  EXPECT_EQ(response.value().Body, "ok");
  EXPECT_EQ(progress.text(), bar(20, "100.00", true) + bar(20, "100.00", true));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(server.Requests()[1].starts_with("GET /download/ HTTP/1.1\r\n"));
}

TEST(HttpGet, BodyCutShortKeepsWhatArrived) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'q')});
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/d"), {progress.get(), 10485760});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().Body, std::string(10, 'q'));
  EXPECT_EQ(progress.text(), bar(2, "10.00", false) + bar(2, "10.00", false));
}

TEST(HttpRequests, FailuresNameMethodUrlAndCause) {
  std::string refused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/upload";
  MemorySource source("x");
  Result<HttpResponse> post = HttpPost(refused, "text/plain", source);
  ASSERT_FALSE(post.ok());
  std::string prefix = "Post \"" + refused + "\": ";
  EXPECT_TRUE(post.error().Message.starts_with(prefix)) << post.error().Message;
  EXPECT_GT(post.error().Message.size(), prefix.size());

  CapturedStream progress;
  Result<HttpResponse> get = HttpGet("ftp://127.0.0.1/x", {progress.get(), 10485760});
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(get.error().Message.starts_with("Get \"ftp://127.0.0.1/x\": "))
      << get.error().Message;
  EXPECT_EQ(progress.text(), "");

  Result<HttpResponse> unusable = HttpGet("not a url", {progress.get(), 10485760});
  ASSERT_FALSE(unusable.ok());
  EXPECT_TRUE(unusable.error().Message.starts_with("Get \"not a url\": "));
}

TEST(HttpRequests, TooManyRedirectsFail) {
  std::vector<std::string> replies(
      11,
      "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ScriptedServer server(replies);
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/again"), {progress.get(), 10485760});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Message.starts_with("Get \"" + server.Url("/again") + "\": "));
  EXPECT_EQ(server.Requests().size(), 11u);
}

}  // namespace
}  // namespace glimra::client
