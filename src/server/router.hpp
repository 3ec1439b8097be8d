#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/item_store.hpp"

namespace glimra::server {

// A reply as the handlers see it. Every reply is sent as "text/plain; charset=utf-8" with
// "X-Content-Type-Options: nosniff" and its length declared.
struct Response {
  unsigned Status = 200;
  std::string Body;
  std::string Location;          // Set on redirects.
  bool CloseConnection = false;  // Send "Connection: close" and close after the reply.
  bool Abandon = false;          // Send nothing and close the connection.
};

enum class RouteKind { kUpload, kDownload, kRedirect, kNotFound, kBadRequest };

// Where a request target leads.
struct Route {
  RouteKind Kind = RouteKind::kNotFound;
  std::string Location;  // kRedirect: the cleaned path, with the query if there was one.
  std::string ItemId;    // kDownload: the decoded rest of the path after "/download/".
};

// Cleans an absolute URL path lexically: doubled slashes, "." and ".." segments go away; a trailing
// slash is kept. Percent-encoded characters are left as they are.
std::string cleanPath(std::string_view path);

// Maps a request target (origin or absolute form) to its route: "/upload" exactly, "/download/"
// and everything below it, a redirect to "/download/" for "/download" and to the cleaned path for
// unclean paths, kNotFound otherwise, kBadRequest for a target that is no URL path.
Route matchRoute(std::string_view target);

// Whether the request is an upload whose body is to be read (every other body is ignored).
bool IsUploadRequest(const Route& route, std::string_view method);

// The reply to a request that needs no body: 405 for a non-POST upload, a download, a redirect,
// 404 or 400.
Response respond(const Route& route, const ItemStore& store);

// Stores an upload whose body was read (or failed to be read: kTooLarge when it passed the cap,
// anything else when the peer broke off) and replies with the new id.
Response handleUpload(const ItemStore& store, Result<std::string> body);

// Takes the item `id` and replies with its bytes.
Response handleDownload(const ItemStore& store, std::string_view id);

// The reply to an upload that is refused for its size.
Response tooLarge();

}  // namespace glimra::server
