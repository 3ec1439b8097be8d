#pragma once

// An upload: its body read from the connection, piece by piece, into a new item of the store.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "server/connection.hpp"
#include "server/outcome.hpp"
#include "server/request_parser.hpp"
#include "server/upload_budget.hpp"
#include "store/store.hpp"

namespace glimra::server {

// What an upload is held to.
struct UploadLimits {
  std::uint64_t Cap = 0;                 // The largest body stored; the cap that 413 replies name.
  std::chrono::nanoseconds Retention{};  // The daemon's retention, which the terms may shorten.
};

// Handles an upload whose header `parser` holds: reads its terms from the header, its body under
// the cap into a new item of the store within a share of the upload budget, and commits it. The
// outcome's reply is 200 with the id, or the refusal or failure the router words (413, 400, 503,
// 500, or none at all when the client hung up or the body was cut); BodyComplete says whether the
// body was read to its end, and Linger whether the client may still be sending it. Holds the
// uploads-in-flight gauge of `metrics` while it runs.
boost::asio::awaitable<Outcome> handleUpload(Connection& connection, Parser& parser,
                                             const UploadLimits& limits, Capacity& capacity,
                                             store::Store& store, Metrics& metrics);

}  // namespace glimra::server
