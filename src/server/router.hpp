#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "web/page.hpp"

namespace glimra::server {

// A reply as the handlers see it. Every reply is sent with "X-Content-Type-Options: nosniff" and
// its length declared, as "text/plain; charset=utf-8" unless it carries a file of the web page.
struct Response {
  unsigned Status = 200;
  std::string Body;
  std::string Location;          // Set on redirects.
  std::string_view Allow;        // The methods a route allows, set when it refuses the one asked.
  std::string_view RetryAfter;   // Seconds after which a busy server may be asked again.
  bool CloseConnection = false;  // Send "Connection: close" and close after the reply.
  bool Abandon = false;          // Send nothing and close the connection.
  // Set on replies that carry a file of the web page: its type, caching and page headers.
  std::string_view ContentType = {};
  std::string_view CacheControl = {};
  std::string_view ExtraHeaders = {};
};

enum class RouteKind { kUpload, kDownload, kPage, kRedirect, kNotFound, kBadRequest };

// Whether the daemon serves the web page ("web" in the settings). Without it, the page's paths are
// not found like any other unknown path.
enum class WebPage { kOff, kOn };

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
// and everything below it, the path of each file of the web page, a redirect to "/download/" for
// "/download" and to the cleaned path for unclean paths, kNotFound otherwise, kBadRequest for a
// target that is no URL path.
Route matchRoute(std::string_view target);

// Whether the request is an upload whose body is to be read (every other body is ignored).
bool IsUploadRequest(const Route& route, std::string_view method);

// Whether the request takes an item: a GET of "/download/" and an id in item-id form. Only GET
// takes: HEAD and the others are sent by link checkers and previewers too.
bool IsTakeRequest(const Route& route, std::string_view method);

// The reply to a request that the store plays no part in: 405 for a non-POST upload and for a
// download asked with another method than GET, 404 for a download id not in item-id form, a
// redirect, 404 or 400. With the web page on, a GET or HEAD of one of its files is answered 200
// with the file, its type, its caching and the page headers, any other method 405; with it off,
// 404. A take is answered through the store by the server.
Response respond(const Route& route, std::string_view method, WebPage web = WebPage::kOff);

// What the server answers at each step of an upload and a take, with the log line that goes with
// it. Kept apart from the I/O so that every reply can be tested without sockets.

// An upload body over the cap, or one the peer broke off: 413, and the connection is closed.
Response uploadRefused();
// The daemon has no room for another connection or upload now: 503 "Busy" with "Retry-After",
// and the connection is closed.
Response busy();
// An upload the store could not keep: 500 "Storage error", or, when the random source failed, no
// reply at all (the connection is closed).
Response uploadFailed(const Error& error);
// An upload stored as item `id`: 200 with the id as the whole body.
Response uploadStored(std::string id, std::int64_t size);

// A take that found nothing under `id` in item-id form (also one whose id is not in that form):
// 404. Any other failure is 500 "Read error" with a log line giving the reason, or no reply when
// the random source failed.
Response takeFailed(const Error& error);
// Logs the take of item `id`; its bytes follow in a 200 reply.
void logTaken(std::string_view id);

}  // namespace glimra::server
