/*
 * Runs the HTTP client's GET, POST and HEAD calls, and its URL joining, against canned replies and
 * compares the outcome with exact text. A test typically gives raw replies to a scripted server,
 * makes one call on that server's URL, then inspects the result, the requests the server recorded
 * and the captured progress output. Two kinds of failure are kept apart: a failed Result when the
 * exchange yields no final reply, and a successful Result carrying BodyFailure or SinkError when
 * the head arrived but its body was broken off. Expected progress text is built by one helper, so
 * the bar's format is pinned in a single place.
 */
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
#include "test_support/scripted_server.hpp"

namespace glimra::client {
namespace {

// The chunks of a chunked body, in order.
std::vector<std::string> decodeChunks(std::string_view body) {
  // Works on its own copy of the view, cutting one chunk off the front per pass. Each announced
  // chunk must be there in full with its closing CRLF, because remove_prefix does no bounds check.
  std::vector<std::string> chunks;
  while (true) {
    std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return chunks;
    // Sizes are hexadecimal, and strtoul needs a terminated string, hence the copy. It stops at
    // the first character that is no hex digit, so a size line without digits reads as 0 and ends
    // the loop.
    std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    if (size == 0) return chunks;
    chunks.emplace_back(body.substr(line_end + 2, size));
    // Drops the size line, its CRLF, the data and the CRLF after the data. For "1a" that is 2 + 2
    // + 26 + 2 = 32 characters.
    body.remove_prefix(line_end + 2 + size + 2);
  }
}

// Builds one drawing of the progress line, 20 cells wide: 5 filled gives five '=' and fifteen '-'.
// `filled` must stay within 0 to 20, since a negative count would turn into a huge string length.
// The line break belongs to a bar at 100 percent; the others are redrawn in place through the
// leading carriage return.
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
  // A cycling alphabet lets the comparison of sent and original bytes notice shifted data, which a
  // body of one repeated letter would hide.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  MemorySource source(body);
  CapturedStream progress;
  // The reader wraps the source and draws progress as the client pulls from it, so the total given
  // here is what the percentages are measured against.
  TrackedReader tracked(source, static_cast<std::int64_t>(body.size()), progress.get());

  Result<HttpResponse> response = HttpPost(server.Url("/upload"), "text/plain", tracked);
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().StatusCode, 413);
  EXPECT_EQ(response.value().Status, "413 Request Entity Too Large");
  EXPECT_EQ(response.value().ContentLength, 15);
  EXPECT_EQ(response.value().Body, "File too large\n");

  // Asserted rather than expected, because the next line indexes the first request.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string& request = server.Requests()[0];
  std::size_t head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Keeps the CRLF of the last header line, so the patterns below, which end in "\r\n", can match
  // whichever header comes last.
  std::string head = request.substr(0, head_end + 2);
  EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  // A chunked message must not carry a length as well, so the known size of the source may not
  // leak into the head.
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
  // Fails on the first read, so the error reaches the client before it has any body byte to send.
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

// The five declared bytes give 100 percent. Measured against the fallback of 10485760 they would
// show an almost empty bar, so the full bars prove that the declared length wins.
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
  // A reply without Content-Length is reported as -1, which keeps it distinct from a declared
  // length of 0.
  EXPECT_EQ(response.value().ContentLength, -1);
  EXPECT_EQ(response.value().Body, std::string(250, 'z'));
  // 250 of 1000 bytes is 25 percent, or 5 of 20 cells. The end of the body draws the same bar
  // again, without a line break because 100 percent was not reached. Only the ending is compared,
  // since the bytes may arrive in several pieces.
  EXPECT_TRUE(progress.text().ends_with(bar(5, "25.00", false) + bar(5, "25.00", false)))
      << progress.text();
}

// The error text still lands in Body; only the drawing is left out.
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
  // Exactly two bars: the four bytes of the redirect's own body must not be metered.
  EXPECT_EQ(progress.text(), bar(20, "100.00", true) + bar(20, "100.00", true));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(server.Requests()[1].starts_with("GET /download/ HTTP/1.1\r\n"));
}

// A reply that stops early is still a successful Result. The caller has to look at BodyFailure to
// learn that Body is incomplete.
TEST(HttpGet, BodyCutShortKeepsWhatArrivedAndSaysWhy) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'q')});
  CapturedStream progress;
  Result<HttpResponse> response = HttpGet(server.Url("/d"), {progress.get(), 10485760});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().Body, std::string(10, 'q'));
  EXPECT_EQ(response.value().BodyBytes, 10);
  ASSERT_TRUE(response.value().BodyFailure.has_value());
  EXPECT_FALSE(response.value().BodyFailure->empty());
  // 10 of the declared 100 bytes fill 2 of 20 cells.
  EXPECT_EQ(progress.text(), bar(2, "10.00", false) + bar(2, "10.00", false));
}

// Collects what a download hands to its sink; fails once it holds more than `limit` bytes.
class CollectingSink final : public ByteSink {
 public:
  explicit CollectingSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  Result<void> Write(std::string_view bytes) override {
    // Checked before appending, so a refused piece leaves Bytes untouched and the limit is never
    // passed. With a limit of 5000 and 4000 bytes held, a piece of 2000 is refused whole.
    if (Bytes.size() + bytes.size() > limit_) return Error::Io("write spool: No space left");
    Bytes.append(bytes);
    return {};
  }
  std::string Bytes;

 private:
  std::size_t limit_;
};

TEST(HttpGet, HandsTheBodyToTheSinkPieceByPiece) {
  const std::string body(200000, 'b');
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body});
  CapturedStream progress;
  CollectingSink sink;
  // The last two options are the sink and the largest body accepted. The body is exactly as long
  // as that limit, which must still pass.
  Result<HttpResponse> response =
      HttpGet(server.Url("/d"), {progress.get(), 10485760, &sink, 200000});
  ASSERT_TRUE(response.ok()) << response.error().Message;
  // The message is evaluated only when the expectation fails, which is when BodyFailure holds a
  // value to dereference.
  EXPECT_FALSE(response.value().BodyFailure.has_value()) << *response.value().BodyFailure;
  EXPECT_TRUE(sink.Bytes == body);
  // With a sink given, the bytes go there and are not kept in the response too.
  EXPECT_EQ(response.value().Body, "");
  EXPECT_TRUE(progress.text().ends_with(bar(20, "100.00", true) + bar(20, "100.00", true)));
}

struct BoundCase {
  const char* Name;
  std::string Reply;
  ScriptedServer::Then Then;
  std::size_t SinkLimit;
  // Selects the SinkError checks and is tested before RefusedOnItsHead, so a row should set at
  // most one of the two.
  bool SinkFails;
  // What a declared length over the limit must be told apart by: refused before any byte of it.
  bool RefusedOnItsHead = false;
};

// Each bad reply ends with a stated cause, within the limit, whatever the server does next.
TEST(HttpGet, BodiesBeyondTheirBoundsAreBrokenOff) {
  constexpr std::int64_t kMax = 100000;
  // Each row passes a bound differently: a declared length far over 100000, a body with no stated
  // end, a single chunk announcing fffffff (268435455) bytes, and a sink that gives up at 5000,
  // well before the client's own limit.
  const BoundCase cases[] = {
      {"declared length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n",
       ScriptedServer::Then::kSendForever, SIZE_MAX, false, true},
      {"endless body without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       ScriptedServer::Then::kSendForever, SIZE_MAX, false},
      {"endless chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\n",
       ScriptedServer::Then::kSendForever, SIZE_MAX, false},
      {"sink that fails", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       ScriptedServer::Then::kSendForever, 5000, true},
  };
  for (const BoundCase& test : cases) {
    // Names the row in failure output. An ASSERT that fails inside the loop leaves the whole test,
    // so later rows are then not run.
    SCOPED_TRACE(test.Name);
    ScriptedServer server({test.Reply}, test.Then);
    CapturedStream progress;
    CollectingSink sink(test.SinkLimit);
    Result<HttpResponse> response =
        HttpGet(server.Url("/d"), {progress.get(), 10485760, &sink, kMax});
    ASSERT_TRUE(response.ok()) << response.error().Message;
    EXPECT_LE(sink.Bytes.size(), static_cast<std::size_t>(kMax));
    if (test.SinkFails) {
      ASSERT_TRUE(response.value().SinkError.has_value());
      EXPECT_EQ(response.value().SinkError->Message, "write spool: No space left");
    } else if (test.RefusedOnItsHead) {
      ASSERT_TRUE(response.value().BodyFailure.has_value());
      EXPECT_EQ(*response.value().BodyFailure,
                "the reply declares 100000000000 bytes, more than any drop holds");
      EXPECT_EQ(sink.Bytes.size(), 0u);
    } else {
      ASSERT_TRUE(response.value().BodyFailure.has_value());
      // Both endless bodies are expected to mention "drop"; the rest of the wording is left open.
      EXPECT_NE(response.value().BodyFailure->find("drop"), std::string::npos)
          << *response.value().BodyFailure;
    }
  }
}

// A HEAD reads the head of the reply only: a declared length is no body left unread, and a
// redirect is followed with a HEAD again.
TEST(HttpHead, ReadsTheHeadAndNoBody) {
  ScriptedServer server({
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /page/\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: text/html\r\n\r\n",
  });
  Result<HttpResponse> response = HttpHead(server.Url("/page"));
  ASSERT_TRUE(response.ok()) << response.error().Message;
  EXPECT_EQ(response.value().StatusCode, 200);
  EXPECT_EQ(response.value().ContentLength, 5000);
  EXPECT_EQ(response.value().Header("Content-Type"), "text/html");
  EXPECT_EQ(response.value().Body, "");
  EXPECT_EQ(response.value().BodyFailure, std::nullopt);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(server.Requests()[0].starts_with("HEAD /page HTTP/1.1\r\n"));
  EXPECT_TRUE(server.Requests()[1].starts_with("HEAD /page/ HTTP/1.1\r\n"));

  // The test starts no server on this port, so the connection is expected to fail and the error to
  // carry the method and URL.
  std::string refused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
  Result<HttpResponse> nobody = HttpHead(refused);
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(nobody.error().Message.starts_with("Head \"" + refused + "\": "))
      << nobody.error().Message;
}

TEST(JoinUrl, DropsTrailingSlashesOfTheBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host:8080", "http://host:8080/upload"},
      {"http://host:8080/", "http://host:8080/upload"},
      {"http://host:8080//", "http://host:8080/upload"},
      {"https://host/drops/", "https://host/drops/upload"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(JoinUrl(base, "/upload"), expected);
}

TEST(HttpRequests, FailuresNameMethodUrlAndCause) {
  std::string refused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/upload";
  MemorySource source("x");
  Result<HttpResponse> post = HttpPost(refused, "text/plain", source);
  ASSERT_FALSE(post.ok());
  std::string prefix = "Post \"" + refused + "\": ";
  EXPECT_TRUE(post.error().Message.starts_with(prefix)) << post.error().Message;
  // Strictly longer than the prefix, so some cause must follow it. Its text is not fixed here.
  EXPECT_GT(post.error().Message.size(), prefix.size());

  CapturedStream progress;
  Result<HttpResponse> get = HttpGet("ftp://127.0.0.1/x", {progress.get(), 10485760});
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(get.error().Message.starts_with("Get \"ftp://127.0.0.1/x\": "))
      << get.error().Message;
  // A request that gets no reply must leave the progress output untouched.
  EXPECT_EQ(progress.text(), "");

  Result<HttpResponse> unusable = HttpGet("not a url", {progress.get(), 10485760});
  ASSERT_FALSE(unusable.ok());
  EXPECT_TRUE(unusable.error().Message.starts_with("Get \"not a url\": "));
}

TEST(HttpRequests, TooManyRedirectsFail) {
  // Eleven identical redirects answer the first request and ten followed ones. Each points back to
  // /again, so a final reply never comes and the call must end in an error instead of returning
  // the last 302.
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
