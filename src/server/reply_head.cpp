/*
 * Turns a ReplyHead into the bytes that precede a reply's body, appended to whatever the buffer
 * already holds. The status line comes first, then the fixed and optional headers, then the empty
 * line. Values are copied without escaping, so callers must keep line breaks out of them.
 */
#include "server/reply_head.hpp"

namespace glimra::server {

std::string_view ReasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // A status missing from the table still gives a well-formed status line; a new status needs
      // its phrase added above.
      return "<unknown-status>";
  }
}

void AppendReplyHead(std::string& out, const ReplyHead& head) {
  char version[] = "HTTP/1.1 ";
  // Overwrites the two digits of the template: version 10 gives 10 / 10 % 10 = 1 and 10 % 10 = 0,
  // so "HTTP/1.0 ". The append below leaves out the array's closing NUL.
  version[5] = static_cast<char>('0' + head.Version / 10 % 10);
  version[7] = static_cast<char>('0' + head.Version % 10);
  out.append(version, sizeof version - 1).append(std::to_string(head.Status)).push_back(' ');
  out.append(ReasonPhrase(head.Status)).append("\r\n");
  out.append("Content-Type: ")
      .append(head.ContentType.empty() ? "text/plain; charset=utf-8" : head.ContentType)
      .append("\r\nX-Content-Type-Options: nosniff\r\n");
  if (!head.CacheControl.empty()) {
    out.append("Cache-Control: ").append(head.CacheControl).append("\r\n");
  }
  // Goes in unchanged: a last line without its CRLF would run into the header that follows.
  out.append(head.ExtraHeaders);
  if (!head.Location.empty()) out.append("Location: ").append(head.Location).append("\r\n");
  if (!head.Allow.empty()) out.append("Allow: ").append(head.Allow).append("\r\n");
  if (!head.RetryAfter.empty()) {
    out.append("Retry-After: ").append(head.RetryAfter).append("\r\n");
  }
  out.append("Content-Length: ").append(std::to_string(head.ContentLength)).append("\r\n");
  // HTTP/1.1 connections stay open by default and HTTP/1.0 ones close, so only a departure from
  // the default is stated.
  if (head.Version >= 11 && !head.KeepAlive) out.append("Connection: close\r\n");
  if (head.Version < 11 && head.KeepAlive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

}  // namespace glimra::server
