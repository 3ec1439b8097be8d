#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glimra::server {

// What a reply's head says. Every reply the daemon sends carries
// "X-Content-Type-Options: nosniff" and a declared length; its content type is
// "text/plain; charset=utf-8" unless it says otherwise.
struct ReplyHead {
  unsigned Status = 200;
  unsigned Version = 11;  // The request's HTTP version, as major * 10 + minor.
  std::int64_t ContentLength = 0;
  std::string_view Location;    // Sent when not empty.
  std::string_view Allow;       // Sent when not empty.
  std::string_view RetryAfter;  // Sent when not empty.
  bool KeepAlive = true;        // Whether the connection stays open after the reply.
  std::string_view ContentType = {};   // Sent instead of "text/plain; charset=utf-8" when set.
  std::string_view CacheControl = {};  // Sent when not empty.
  std::string_view ExtraHeaders = {};  // Whole header lines, each ending in CRLF, sent as they are.
};

// Appends the status line and the header block of `head`, ended by the empty line, to `out`.
// Keep-alive is said the HTTP way of the version: "Connection: close" when an HTTP/1.1 connection
// ends, "Connection: keep-alive" when an HTTP/1.0 one stays open, nothing otherwise.
void AppendReplyHead(std::string& out, const ReplyHead& head);

// The standard reason phrase of `status`, e.g. "Not Found".
std::string_view ReasonPhrase(unsigned status);

}  // namespace glimra::server
