#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/progress.hpp"
#include "common/result.hpp"

namespace glimra::client {

// The largest read the upload makes from its body source.
inline constexpr std::size_t kMaxUploadRead = 32768;
// The most of a reply body that is kept in `HttpResponse::Body`; a longer body breaks the
// transfer off (see `HttpResponse::BodyFailure`).
inline constexpr std::size_t kMaxKeptBody = 65536;

// Returns `base` with its trailing slashes dropped, followed by `path` (which starts with "/"),
// so that "http://host:8080/" and "http://host:8080" name the same routes.
std::string JoinUrl(std::string_view base, std::string_view path);

// Takes the body of a successful download as it arrives.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes the next bytes. An error breaks the transfer off; it comes back as `SinkError`.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

// What the daemon (or whatever answers at the URL) replied, after any redirects.
struct HttpResponse {
  long StatusCode = 0;
  // The status line without the protocol version: the code and the server's own reason phrase,
  // e.g. "413 Request Entity Too Large".
  std::string Status;
  // The declared body length, or -1 when the reply declares none.
  std::int64_t ContentLength = -1;
  // The body, or as much of it as arrived before the transfer broke off; empty when the body went
  // to a sink.
  std::string Body;
  // The number of body bytes that arrived (to `Body` or to the sink).
  std::int64_t BodyBytes = 0;
  // Why the body stopped short: the transfer broke off (connection cut, less than the declared
  // length), or the body was longer than allowed. Empty when the body arrived whole.
  std::optional<std::string> BodyFailure;
  // The error of the sink that broke the transfer off, if one did.
  std::optional<Error> SinkError;
  // The header fields of the reply, names as sent, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> Headers;

  // The value of the first header named `name` (letter case ignored), or nothing.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// What a request sends beyond its method, URL and body.
struct RequestOptions {
  // Further header fields, each written "Name: value".
  std::vector<std::string> Headers;
  // An upload body's length when it is known in advance: it is then declared, and the request
  // asks for "Expect: 100-continue", so that a daemon that refuses it (over its cap) says so
  // before the body is sent. -1: the body goes out in chunked transfer encoding.
  std::int64_t BodyLength = -1;
};

// How the body of a successful download is shown while it arrives.
struct DownloadMeter {
  std::FILE* Output = stdout;  // Where the progress bar is drawn; not owned.
  // The total the bar measures against when the reply declares no length (or a length of 0).
  std::int64_t FallbackTotal = 0;
  // Where the body goes; null keeps it in `HttpResponse::Body` (up to kMaxKeptBody). Not owned.
  ByteSink* Sink = nullptr;
  // The longest body the sink takes, or -1 for no limit. A reply that declares more is broken off
  // before its body; one that sends more is broken off there.
  std::int64_t MaxBody = -1;
};

// All requests speak HTTP/1.1 over http:// or https:// (no other scheme), follow up to 10
// redirects (from an https:// URL only to https:// ones; a redirect to plain http fails the
// request) and set no time limit of their own. https verifies the server's certificate always;
// the trusted roots are the system's, or those named by the environment variables SSL_CERT_FILE
// (a file of certificates) and SSL_CERT_DIR (a directory of hashed certificates) when set. They
// succeed once the head of the final reply has arrived, whatever its status; a failure while its
// body arrives is recorded in `BodyFailure` and the part that arrived is kept. They fail (kIo) when
// no reply arrives: no connection, an unusable URL, a broken upload, too many redirects, a redirect
// from https to plain http. The error text names the method, the URL and the cause, e.g.
// `Post "http://127.0.0.1:9/upload": Failed to connect to 127.0.0.1 port 9 ...`.

// POSTs the bytes of `body` to `url` with the given content type. The body is pulled from `body`
// in reads of at most kMaxUploadRead bytes while the request goes out; without a declared length
// each read becomes one chunk of a chunked transfer, and the request carries no
// "Expect: 100-continue". A read error of `body` aborts the request and becomes the cause in the
// error text.
Result<HttpResponse> HttpPost(const std::string& url, std::string_view content_type,
                              ByteSource& body, const RequestOptions& options = {});

// GETs `url`. The body of a reply with status 200 goes to the meter's sink (when it has one) and is
// counted through a TrackedReader as it
// arrives, its total being the declared length when that is above 0 and the meter's fallback
// otherwise; the end of the body is a read of its own and redraws the bar once more. Bodies of
// other replies are kept without a bar.
Result<HttpResponse> HttpGet(const std::string& url, const DownloadMeter& meter,
                             const RequestOptions& options = {});

// Sends a HEAD of `url`: the reply's head only (its declared length is in `ContentLength`; no body
// is read, and none is missed).
Result<HttpResponse> HttpHead(const std::string& url, const RequestOptions& options = {});

// Sends a DELETE of `url`; the reply's body is kept (up to kMaxKeptBody).
Result<HttpResponse> HttpDelete(const std::string& url, const RequestOptions& options = {});

}  // namespace glimra::client
