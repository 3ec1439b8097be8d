#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/config.hpp"
#include "store/store.hpp"
#include "web/page.hpp"

namespace glimra::server {

// A reply as the handlers see it. Every reply is sent with "X-Content-Type-Options: nosniff" and
// its length declared, as "text/plain; charset=utf-8" unless it carries a file of the web page.
struct Response {
  unsigned Status = 200;
  std::string Body;
  std::string Location;          // Set on redirects.
  std::string_view Allow;        // The methods a route allows, set when it refuses the one asked.
  std::string RetryAfter;        // Seconds after which the request may be made again.
  bool CloseConnection = false;  // Send "Connection: close" and close after the reply.
  bool Abandon = false;          // Send nothing and close the connection.
  // Set on replies that carry a file of the web page: its type, caching and page headers.
  std::string_view ContentType = {};
  std::string_view CacheControl = {};
  // Further header lines, each ending in CRLF: the page's headers, or the drop protocol's.
  std::string ExtraHeaders = {};
};

enum class RouteKind { kUpload, kDownload, kPage, kLimits, kRedirect, kNotFound, kBadRequest };

// The path under which the daemon tells its web page the limits it applies to uploads.
inline constexpr std::string_view kLimitsPath = "/limits.json";

// Whether the daemon serves the web page ("web" in the settings). Without it, the page's paths are
// not found like any other unknown path.
enum class WebPage { kOff, kOn };

// What the daemon tells its page, at kLimitsPath, about the uploads it takes.
struct PageLimits {
  std::uint64_t MaxFileSize = 0;  // The cap on an upload body, as 413 replies name it.
  // The longest an item is kept, in whole seconds (rounded up); none when items are kept without
  // limit (a storage directory that is never swept).
  std::optional<std::int64_t> RetentionSeconds;
};

// The limits that `config` makes the daemon apply: a cap of 0 or less refuses every upload that is
// not empty, so it is shown as 0; the retention applies unless "storage_path" is empty and no
// other store is set.
PageLimits PageLimitsOf(const Config& config);

// The JSON text served at kLimitsPath: one line, e.g.
// {"max_file_size":18643468,"retention_seconds":86400} and a newline; null for no retention.
std::string LimitsJson(const PageLimits& limits);

// Where a request target leads.
struct Route {
  RouteKind Kind = RouteKind::kNotFound;
  std::string Location;  // kRedirect: the cleaned path, with the query if there was one.
  std::string ItemId;    // kDownload: the decoded rest of the path after "/download/".
  const web::Asset* Asset = nullptr;  // kPage: the file of the web page at that path.
};

// Cleans an absolute URL path lexically: doubled slashes, "." and ".." segments go away; a trailing
// slash is kept. Percent-encoded characters are left as they are.
std::string cleanPath(std::string_view path);

// Maps a request target (origin or absolute form) to its route: "/upload" exactly, "/download/"
// and everything below it, the path of each file of the web page, kLimitsPath, a redirect to
// "/download/" for "/download" and to the cleaned path for unclean paths, kNotFound otherwise,
// kBadRequest for a target that is no URL path.
Route matchRoute(std::string_view target);

// Whether the request is an upload whose body is to be read (every other body is ignored).
bool IsUploadRequest(const Route& route, std::string_view method);

// Whether the request takes an item: a GET of "/download/" and an id in item-id form. Only GET
// takes: HEAD and the others are sent by link checkers and previewers too.
bool IsTakeRequest(const Route& route, std::string_view method);

// Whether the request deletes an item for its sender: a DELETE of "/download/" and an id in
// item-id form.
bool IsDeleteRequest(const Route& route, std::string_view method);

// What an upload request asks of its item, read from its headers.
struct UploadTerms {
  std::string Verifier;                              // 32 bytes, or empty for none.
  std::optional<std::chrono::nanoseconds> Lifetime;  // How long at most, when asked.
};

// Reads the values of the verifier and expire-after headers of an upload (nothing for a header
// the request lacks). Fails with kInvalidInput, and the text of the 400 reply, when the verifier
// is not padded base64url of 32 bytes or the lifetime is not a duration above zero.
Result<UploadTerms> ReadUploadTerms(std::optional<std::string_view> verifier,
                                    std::optional<std::string_view> expire_after);

// What an item is stored with and when it dies at the latest, for an upload committed at `now`
// under a daemon whose retention is `retention`: the shorter of the lifetime asked and the
// retention. A lifetime shorter than the retention is kept with the item, cut to the whole
// second, so that the time the reply shows is the time the item dies; otherwise the retention
// alone decides, and the time shown is when the sweep may remove it.
struct Expiry {
  store::ItemTerms Terms;
  std::chrono::system_clock::time_point Latest;
};
Expiry ExpiryOf(const UploadTerms& asked, std::chrono::nanoseconds retention,
                std::chrono::system_clock::time_point now);

// The reply to a request that the store plays no part in: 405 for a non-POST upload and for a
// download asked with another method than GET, 404 for a download id not in item-id form, a
// redirect, 404 or 400. With the web page on, a GET or HEAD of one of its files is answered 200
// with the file, its type, its caching and the page headers, any other method 405; with it off,
// 404. The same holds for kLimitsPath, whose reply is LimitsJson(`limits`) as
// "application/json", checked again on every use. A take is answered through the store by the
// server.
Response respond(const Route& route, std::string_view method, WebPage web = WebPage::kOff,
                 const PageLimits& limits = {});

// What the server answers at each step of an upload and a take, with the log line that goes with
// it. Kept apart from the I/O so that every reply can be tested without sockets.

// What every reply to a take says about caching: a drop is handed out once, so no browser or
// proxy may keep a copy of it, nor answer a later request for it from one.
inline constexpr std::string_view kTakeCaching = "no-store";

// An upload body over the cap: 413 with the cap in kMaxSizeHeader, and the connection is closed.
Response uploadRefused(std::uint64_t cap);
// An upload whose terms cannot be read (see ReadUploadTerms): 400 with the error's text, and the
// connection is closed, since the body is not read.
Response termsRefused(const Error& error);
// An upload body whose chunked framing is malformed, or whose chunk-size line or trailer section
// is over the limit of a header: 400, and the connection is closed.
Response badFraming();
// An upload whose body ended before it was complete (the client hung up), or that the daemon cut
// off (a stall, too slow a body, a stop): logged with the bytes received and `reason`; no reply.
Response uploadAbandoned(std::int64_t received, std::string_view reason);
// The daemon has no room for another connection or upload now: 503 "Busy" with "Retry-After",
// and the connection is closed.
Response busy();
// An upload the store could not keep: 500 "Storage error", or, when the random source failed, no
// reply at all (the connection is closed).
Response uploadFailed(const Error& error);
// An upload stored as item `id`: 200 with the id as the whole body and the time it dies at the
// latest in kExpiresHeader.
Response uploadStored(std::string id, std::int64_t size,
                      std::chrono::system_clock::time_point expires);

// A take that found nothing under `id` in item-id form (also one whose id is not in that form):
// 404. A take whose token does not match (kForbidden, or kForbiddenHalfMatch when its key token
// alone matched): 403, logged with the id, the item stays.
// Any other failure is 500 "Read error" with a log line, or no reply when the random source
// failed. Every one carries kTakeCaching.
Response takeFailed(std::string_view id, const Error& error);

// The reply to a delete of item `id`: 204 when it is gone (logged), else as for a take: 404, 403
// (the item has no verifier or the token does not match; the item stays), or 500.
Response deleteReply(std::string_view id, const Result<void>& deleted);
// A take or a delete of an item that misses with its key token have locked (see GuessThrottle):
// 429 with "Retry-After" `wait` in whole seconds, before anything was checked or taken, so the
// item stays. Carries kTakeCaching. Not logged: the lock was, when it began.
Response guessesLocked(std::chrono::seconds wait);
// A take or a delete whose token headers cannot be read (see ReadTakeProof): 400 with the
// error's text, before anything was checked or taken. Carries kTakeCaching.
Response proofRefused(const Error& error);

// Whether the 200 reply of a take went out whole.
enum class TakeReply { kSent, kCutShort };
// Logs the take of item `id` once its reply has gone out, or was cut short.
void logTaken(std::string_view id, TakeReply reply);

}  // namespace glimra::server
