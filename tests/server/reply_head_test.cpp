/*
 * Checks the exact bytes of a reply's head, from the status line to the empty line that ends it.
 * AppendReplyHead adds to a buffer the caller owns, leaves out optional headers whose fields are
 * empty, and words the Connection header by the HTTP version. ReasonPhrase is checked on its own,
 * status by status.
 */
#include "server/reply_head.hpp"

#include <gtest/gtest.h>

namespace glimra::server {
namespace {

TEST(ReplyHead, WritesStatusLineHeadersAndKeepAliveTheWayOfTheVersion) {
  struct Case {
    ReplyHead Head;
    const char* Expected;
  };
  // These two headers come right after the status line in each case below. The %s in the expected
  // texts marks their place and is replaced by hand, not by printf.
  const char* kPlain =
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  // The fields go by position: status, version, content length, Location, Allow, Retry-After,
  // keep-alive. HTTP/1.1 keeps a connection open by default, so only "close" is written there; for
  // 1.0 it is the other way round, and only "keep-alive" is written.
  const Case cases[] = {
      {{200, 11, 36, "", "", "", true}, "HTTP/1.1 200 OK\r\n%sContent-Length: 36\r\n\r\n"},
      {{404, 11, 32, "", "", "", false},
       "HTTP/1.1 404 Not Found\r\n%sContent-Length: 32\r\nConnection: close\r\n\r\n"},
      {{301, 10, 18, "/download/", "", "", false},
       "HTTP/1.0 301 Moved Permanently\r\n%sLocation: /download/\r\nContent-Length: 18\r\n\r\n"},
      {{301, 10, 18, "/download/", "", "", true},
       "HTTP/1.0 301 Moved Permanently\r\n%sLocation: /download/\r\nContent-Length: 18\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {{413, 11, 15, "", "", "", false},
       "HTTP/1.1 413 Payload Too Large\r\n%sContent-Length: 15\r\nConnection: close\r\n\r\n"},
      {{200, 11, 8388609, "", "", "", true},
       "HTTP/1.1 200 OK\r\n%sContent-Length: 8388609\r\n\r\n"},
      {{405, 11, 19, "", "GET", "", true},
       "HTTP/1.1 405 Method Not Allowed\r\n%sAllow: GET\r\nContent-Length: 19\r\n\r\n"},
      {{503, 11, 5, "", "", "1", false},
       "HTTP/1.1 503 Service Unavailable\r\n%sRetry-After: 1\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const Case& test : cases) {
    std::string expected = test.Expected;
    expected.replace(expected.find("%s"), 2, kPlain);
    // Text already in the buffer must survive, since the head is appended to it.
    std::string out = "kept:";
    AppendReplyHead(out, test.Head);
    EXPECT_EQ(out, "kept:" + expected);
  }
}

TEST(ReplyHead, CarriesTheTypeCachingAndHeadersOfAFileOfThePage) {
  std::string out;
  // ExtraHeaders is copied as it stands, so its lines must bring their own line ends, the last one
  // too; without that, Content-Length would run into the header before it.
  AppendReplyHead(out, {.Status = 200,
                        .Version = 11,
                        .ContentLength = 5,
                        .Location = {},
                        .Allow = {},
                        .RetryAfter = {},
                        .KeepAlive = true,
                        .ContentType = "text/css; charset=utf-8",
                        .CacheControl = "no-cache",
                        .ExtraHeaders = "A: 1\r\nB: 2\r\n"});
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\nA: 1\r\nB: 2\r\n"
            "Content-Length: 5\r\n\r\n");
}

TEST(ReplyHead, KnowsTheReasonOfEveryStatusTheDaemonSends) {
  const std::pair<unsigned, const char*> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  for (const auto& [status, reason] : cases) EXPECT_EQ(ReasonPhrase(status), reason) << status;
}

}  // namespace
}  // namespace glimra::server
