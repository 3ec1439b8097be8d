/*
 * Decides where a request leads and what it is answered, without doing any network or store I/O
 * itself. matchRoute turns the target into a Route; the Is...Request tests then pick out uploads,
 * takes and deletes, which need the store, and respond answers the rest. ReadUploadTerms and
 * ExpiryOf work out how long an upload is kept. The remaining functions build one Response per
 * outcome and mostly write its log line too. Several Response fields are views, so what they point
 * to must outlive the reply.
 */
#include "server/router.hpp"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "common/drop_protocol.hpp"
#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "crypto/take_token.hpp"
#include "store/item_id.hpp"

namespace glimra::server {
namespace {

// The closing slash is part of the prefix, so "/downloads" does not match; matchRoute redirects
// the bare "/download" here.
constexpr std::string_view kDownloadPrefix = "/download/";

// Adds the newline itself, so messages are passed without one.
Response textReply(unsigned status, std::string_view message) {
  Response response;
  response.Status = status;
  response.Body.reserve(message.size() + 1);
  response.Body.append(message).push_back('\n');
  return response;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed escape.
bool percentDecode(std::string_view text, std::string& decoded) {
  decoded.clear();
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must lie within the text: "%41" has size 3 and passes with i = 0, while "%4"
    // fails.
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // For example "%2D" gives 2 * 16 + 13 = 45, which is '-'.
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// A refusal for want of the right to an item, whichever half of the proof failed.
bool isForbidden(ErrorKind kind) {
  return kind == ErrorKind::kForbidden || kind == ErrorKind::kForbiddenHalfMatch;
}

// Status keeps its default of 200 in an abandoned reply, so whoever sends it must look at Abandon
// first.
Response abandon(std::string_view what, const Error& error) {
  LogLine("http: abandoning " + std::string(what) + ": " + error.Message);
  Response response;
  response.Abandon = true;
  return response;
}

// What the page reads: a file of it, or the daemon's limits. Only GET and HEAD read it.
Response pageReply(std::string body, std::string_view content_type, std::string_view cache_control,
                   std::string_view method) {
  // HEAD gets the same Response as GET, body included; leaving the body out is up to the sender.
  if (method != "GET" && method != "HEAD") {
    Response response = textReply(405, "Method not allowed");
    response.Allow = "GET, HEAD";
    return response;
  }
  Response response;
  response.Body = std::move(body);
  // Type and caching are kept as views, not copied, so callers must pass literals or other text
  // that outlives the response.
  response.ContentType = content_type;
  response.CacheControl = cache_control;
  response.ExtraHeaders = web::kPageHeaders;
  return response;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Split into segments, dropping empty ones and "." and folding ".." into its parent.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // For "/a//b/../c/" the segments become a, then a b, then a, then a c, and the result is
  // "/a/c/". The bound is <= so that a start equal to the size is still looked at; that last
  // segment is empty and dropped, and the next start ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // At the root there is no parent to drop, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view segment : segments) cleaned.append("/").append(segment);
  // A trailing slash (also one written as "/." or "/..") marks a directory and is kept.
  bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..") ||
                  path == "." || path == "..";
  // One push covers both cases, so "/a/.." becomes "/" and not "//".
  if (cleaned.empty() || trailing) cleaned.push_back('/');
  return cleaned;
}

Route matchRoute(std::string_view target) {
  Route route;
  // The absolute form "http://host/path" carries the path after its authority.
  if (target.size() >= 7 &&
      (::strncasecmp(target.data(), "http://", 7) == 0 ||
       (target.size() >= 8 && ::strncasecmp(target.data(), "https://", 8) == 0))) {
    // The scheme is already matched, so the first "//" is its own and the search for the path
    // starts at index 7 or 8, past the slashes of the scheme.
    std::size_t authority = target.find("//") + 2;
    std::size_t path_start = target.find_first_of("/?", authority);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (target.front() == '?') {
      route.Kind = RouteKind::kBadRequest;
      return route;
    }
  }
  if (target.empty() || target.front() != '/') {
    route.Kind = RouteKind::kBadRequest;
    return route;
  }

  std::size_t query_start = target.find('?');
  std::string_view path = target.substr(0, query_start);
  std::string_view query =
      query_start == std::string_view::npos ? std::string_view() : target.substr(query_start + 1);
  std::string decoded;
  // Decoded before the path is cleaned, so that a malformed escape is a bad request even where the
  // path would otherwise be redirected, as in "/a//%zz".
  if (!percentDecode(path, decoded)) {
    route.Kind = RouteKind::kBadRequest;
    return route;
  }

  // Cleaning and matching use the path as sent, not the decoded one: an encoded slash or dot does
  // not act as a separator or a parent step, and "/%75pload" is not "/upload".
  std::string cleaned = cleanPath(path);
  // Done before the comparison, so that "/x/../download" reaches "/download/" in one redirect
  // rather than two.
  if (cleaned == "/download") cleaned = "/download/";
  if (cleaned != path) {
    route.Kind = RouteKind::kRedirect;
    // A backslash is sent encoded: browsers read "/\\host" as "//host", another site.
    for (char c : cleaned) {
      if (c == '\\') {
        route.Location.append("%5C");
      } else {
        route.Location.push_back(c);
      }
    }
    // A lone '?' with nothing after it is dropped: "/a//b?" leads to "/a/b".
    if (!query.empty()) route.Location.append("?").append(query);
    return route;
  }
  if (path == "/upload") {
    route.Kind = RouteKind::kUpload;
  } else if (path.starts_with(kDownloadPrefix)) {
    route.Kind = RouteKind::kDownload;
    // The prefix matched in the raw path and holds no escapes, so it takes up the same number of
    // bytes in the decoded text. The id is not checked here; IsTakeRequest and IsDeleteRequest do
    // that.
    route.ItemId = decoded.substr(kDownloadPrefix.size());
  } else if (path == kLimitsPath) {
    route.Kind = RouteKind::kLimits;
  } else if (const web::Asset* asset = web::FindAsset(path); asset != nullptr) {
    route.Kind = RouteKind::kPage;
    route.Asset = asset;
  }
  return route;
}

PageLimits PageLimitsOf(const Config& config) {
  PageLimits limits;
  // Clamped before the cast, since a negative cap would turn into a huge unsigned one.
  limits.MaxFileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(config.MaxFileSize, 0));
  if (!config.StoragePath.empty() || config.Store) {
    // Rounded up, so a retention of 1500 ms is shown as 2 seconds.
    limits.RetentionSeconds = std::chrono::ceil<std::chrono::seconds>(config.Retention).count();
  }
  return limits;
}

std::string LimitsJson(const PageLimits& limits) {
  std::string json =
      "{\"max_file_size\":" + std::to_string(limits.MaxFileSize) + ",\"retention_seconds\":";
  json.append(limits.RetentionSeconds ? std::to_string(*limits.RetentionSeconds) : "null");
  json.append("}\n");
  return json;
}

bool IsUploadRequest(const Route& route, std::string_view method) {
  return route.Kind == RouteKind::kUpload && method == "POST";
}

bool IsTakeRequest(const Route& route, std::string_view method) {
  return route.Kind == RouteKind::kDownload && method == "GET" && store::IsItemId(route.ItemId);
}

bool IsDeleteRequest(const Route& route, std::string_view method) {
  return route.Kind == RouteKind::kDownload && method == "DELETE" && store::IsItemId(route.ItemId);
}

// A missing header leaves its default, while one that is present but empty is still parsed. The
// verifier is checked first, so when both are bad the error names that one.
Result<UploadTerms> ReadUploadTerms(std::optional<std::string_view> verifier,
                                    std::optional<std::string_view> expire_after) {
  UploadTerms terms;
  if (verifier) {
    Result<std::string> bytes = crypto::DecodeTokenText(*verifier);
    if (!bytes.ok()) {
      return Error::InvalidInput(std::string(kVerifierHeader) +
                                 " must be 44 characters of padded base64url");
    }
    terms.Verifier = std::move(bytes).value();
  }
  if (expire_after) {
    Result<std::chrono::nanoseconds> lifetime = ParseDuration(*expire_after);
    // The value is read only once parsing has succeeded. Zero is refused along with negative
    // lifetimes.
    if (!lifetime.ok() || lifetime.value() <= std::chrono::nanoseconds::zero()) {
      return Error::InvalidInput(std::string(kExpireAfterHeader) +
                                 " must be a duration above zero, such as 90m or 2h");
    }
    terms.Lifetime = lifetime.value();
  }
  return terms;
}

Expiry ExpiryOf(const UploadTerms& asked, std::chrono::nanoseconds retention,
                std::chrono::system_clock::time_point now) {
  using std::chrono::system_clock;
  // Far beyond any clock's reach, yet clear of overflow when added to now.
  static constexpr auto kForever = std::chrono::hours(24 * 365 * 200);
  // Caps the lifetime at 200 years before adding it, because a 64-bit count of nanoseconds reaches
  // only about 292 years.
  auto later = [now](std::chrono::nanoseconds lifetime) {
    return now + std::chrono::duration_cast<system_clock::duration>(std::min(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(kForever), lifetime));
  };
  Expiry expiry;
  expiry.Terms.Verifier = asked.Verifier;
  // With a retention of 24 h, 90m asked at 12:00:00.7 gives 13:30:00.7, cut to 13:30:00 and stored
  // as Expires. A lifetime equal to the retention takes the other branch, which leaves Expires
  // unset and does not cut Latest to the second.
  if (asked.Lifetime && *asked.Lifetime < retention) {
    expiry.Latest = std::chrono::floor<std::chrono::seconds>(later(*asked.Lifetime));
    expiry.Terms.Expires = expiry.Latest;
  } else {
    expiry.Latest = later(retention);
  }
  return expiry;
}

Response uploadRefused(std::uint64_t cap) {
  LogLine("Upload rejected: too large");
  Response response = textReply(413, "File too large");
  // The cap travels in a header as well, so that a client can read the limit without parsing the
  // message.
  response.ExtraHeaders.append(kMaxSizeHeader).append(": ").append(std::to_string(cap));
  response.ExtraHeaders.append("\r\n");
  response.CloseConnection = true;
  return response;
}

Response termsRefused(const Error& error) {
  LogLine("Upload rejected: " + error.Message);
  Response response = textReply(400, error.Message);
  response.CloseConnection = true;
  return response;
}

Response badFraming() {
  LogLine("Upload rejected: malformed body framing");
  Response response = textReply(400, "Bad Request");
  response.CloseConnection = true;
  return response;
}

Response uploadAbandoned(std::int64_t received, std::string_view reason) {
  LogLine("Upload abandoned after " + std::to_string(received) + " bytes: " + std::string(reason));
  Response response;
  response.Abandon = true;
  return response;
}

Response busy() {
  Response response = textReply(503, "Busy");
  response.RetryAfter = std::string(1, '1');  // = "1" trips a false -Wrestrict of g++ 12 at -O3.
  response.CloseConnection = true;
  return response;
}

Response uploadFailed(const Error& error) {
  // Only kInternal drops the connection without a reply; other errors are logged and answered with
  // 500, and the connection is not marked to close.
  if (error.Kind == ErrorKind::kInternal) return abandon("upload", error);
  LogLine("Disk write error: " + error.Message);
  return textReply(500, "Storage error");
}

Response uploadStored(std::string id, std::int64_t size,
                      std::chrono::system_clock::time_point expires) {
  // Logged before the id is moved into the body, which leaves it unspecified. The body gets no
  // newline, unlike those of textReply.
  LogLine("Stored new item: " + id + " (" + std::to_string(size) + " bytes)");
  Response response;
  response.Body = std::move(id);
  response.ExtraHeaders.append(kExpiresHeader).append(": ").append(FormatUtcTime(expires));
  response.ExtraHeaders.append("\r\n");
  return response;
}

Response takeFailed(std::string_view id, const Error& error) {
  Response response;
  if (error.Kind == ErrorKind::kNotFound) {
    response = textReply(404, "File not found or already burnt");
  } else if (isForbidden(error.Kind)) {
    // Neither the token nor the verifier is logged: only that they did not match.
    LogLine("Take refused, the token does not match: " + std::string(id));
    response = textReply(403, "Forbidden: the token does not match this item");
  } else if (error.Kind == ErrorKind::kInternal) {
    // Returns early, without the caching header, since nothing is sent.
    return abandon("download", error);
  } else {
    // The operator learns why, e.g. that a store call timed out and the item may be gone anyway.
    LogLine("Read error: " + error.Message);
    response = textReply(500, "Read error");
  }
  // Set after the branches, because each of them replaces the whole response.
  response.CacheControl = kTakeCaching;
  return response;
}

Response deleteReply(std::string_view id, const Result<void>& deleted) {
  if (deleted.ok()) {
    LogLine("Item deleted by its sender: " + std::string(id));
    Response response;
    response.Status = 204;
    response.CacheControl = kTakeCaching;
    return response;
  }
  // Handled here only for its own log line; the reply is the same 403 as for a take, and other
  // failures go through takeFailed.
  if (isForbidden(deleted.error().Kind)) {
    LogLine("Delete refused, the item has no verifier or the token does not match: " +
            std::string(id));
    Response response = textReply(403, "Forbidden: the token does not match this item");
    response.CacheControl = kTakeCaching;
    return response;
  }
  return takeFailed(id, deleted.error());
}

Response guessesLocked(std::chrono::seconds wait) {
  // A wait of 30 s gives "30" in both the message and Retry-After.
  const std::string seconds = std::to_string(wait.count());
  Response response = textReply(429, "Too many tries: wait " + seconds + " s");
  response.RetryAfter = seconds;
  response.CacheControl = kTakeCaching;
  return response;
}

Response proofRefused(const Error& error) {
  Response response = textReply(400, error.Message);
  response.CacheControl = kTakeCaching;
  return response;
}

void logTaken(std::string_view id, TakeReply reply) {
  if (reply == TakeReply::kSent) {
    LogLine("Item retrieved and burned: " + std::string(id));
  } else {
    LogLine("Item taken but its reply did not complete: " + std::string(id) +
            " (the item is gone)");
  }
}

// Callers must first pick out uploads, takes and deletes: a POST to "/upload" that gets here is
// answered 405, and a GET of an existing item 404. Breaking out of the switch leads to the plain
// 404 at the end. There is no default label, so a compiler can warn when a new RouteKind is not
// handled.
Response respond(const Route& route, std::string_view method, WebPage web,
                 const PageLimits& limits) {
  switch (route.Kind) {
    case RouteKind::kPage:
      // With the page off, its paths get the same reply as unknown ones, whatever the method.
      // Asset can be read below because matchRoute sets it together with kPage.
      if (web == WebPage::kOff) break;
      return pageReply(std::string(route.Asset->Body), route.Asset->ContentType,
                       route.Asset->CacheControl, method);
    case RouteKind::kLimits:
      if (web == WebPage::kOff) break;
      return pageReply(LimitsJson(limits), "application/json", "no-cache", method);
    case RouteKind::kUpload: {
      Response response = textReply(405, "Method not allowed");
      response.Allow = "POST";
      return response;
    }
    case RouteKind::kDownload: {
      if (method == "GET" || method == "DELETE") {
        // A malformed id gets the same text as an item that is gone, so the reply does not tell
        // the two apart.
        return takeFailed(route.ItemId, Error::NotFound(route.ItemId));
      }
      Response response = textReply(405, "Method not allowed");
      response.Allow = "GET, DELETE";
      return response;
    }
    case RouteKind::kRedirect: {
      Response response = textReply(301, "Moved Permanently");
      response.Location = route.Location;
      return response;
    }
    case RouteKind::kBadRequest: {
      Response response = textReply(400, "Bad Request");
      response.CloseConnection = true;
      return response;
    }
    case RouteKind::kNotFound:
      break;
  }
  return textReply(404, "404 page not found");
}

}  // namespace glimra::server
