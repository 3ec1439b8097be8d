#pragma once

// The session of one connection: the request loop that reads each request's header, hands the
// request to its handler (upload, take, delete, or the router for the rest), sends the reply the
// handler's outcome names and counts what it says, until the connection ends.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "server/config.hpp"
#include "server/connection.hpp"
#include "server/request_parser.hpp"
#include "server/router.hpp"
#include "server/stream.hpp"
#include "server/upload_budget.hpp"
#include "store/store.hpp"

namespace glimra::server {

// How reading a request's header ended.
enum class HeaderRead {
  kWhole,      // The header is in the parser.
  kNoRequest,  // The stream ended before a request began, was reset, or the wait was cut: the
               // connection closes without a reply.
  kTooLarge,   // The header is over the limit.
  kMalformed,  // The header cannot be read, or the stream ended or failed inside it.
};

// Reads a request's header into `parser`. The first bytes of a request move the connection into
// the header phase, which holds the header to its deadline.
boost::asio::awaitable<HeaderRead> ReadHeader(Connection& connection, Parser& parser,
                                              const Deadlines& deadlines);

// One connection over `stream` from start to end, registered in `loop` while it lives; `trusted`
// when it comes from a trusted address. A failure inside it, an exception included (bad_alloc
// too), is logged before the connection closes and ends this connection only. Everything passed
// in must outlive the session.
boost::asio::awaitable<void> serveConnection(Stream& stream, const Config& config,
                                             const Deadlines& deadlines, Capacity& capacity,
                                             LoopState& loop, store::Store& store,
                                             bool trusted = false);

// Appends the bytes of `response` to `out`: its head and, unless `head_only` (a HEAD request), its
// body (a HEAD reply declares the length of the body it does not carry).
void appendReply(std::string& out, const Response& response, unsigned version, bool keep_alive,
                 bool head_only);

// Logs `what` followed by the text of the exception `failure`, if there is one.
void logFailure(std::string_view what, const std::exception_ptr& failure);

}  // namespace glimra::server
