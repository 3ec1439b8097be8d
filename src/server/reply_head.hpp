#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glimra::server {

// What a reply's head says. Every reply the daemon sends is "text/plain; charset=utf-8" with
// "X-Content-Type-Options: nosniff" and a declared length.
struct ReplyHead {
  unsigned Status = 200;
  unsigned Version = 11;  // The request's HTTP version, as major * 10 + minor.
  std::int64_t ContentLength = 0;
  std::string_view Location;    // Sent when not empty.
  std::string_view Allow;       // Sent when not empty.
  std::string_view RetryAfter;  // Sent when not empty.
  bool KeepAlive = true;        // Whether the connection stays open after the reply.
};

// Appends the status line and the header block of `head`, ended by the empty line, to `out`.
// Keep-alive is said the HTTP way of the version: "Connection: close" when an HTTP/1.1 connection
// ends, "Connection: keep-alive" when an HTTP/1.0 one stays open, nothing otherwise.
void AppendReplyHead(std::string& out, const ReplyHead& head);

// The standard reason phrase of `status`, e.g. "Not Found".
std::string_view ReasonPhrase(unsigned status);

}  // namespace glimra::server
