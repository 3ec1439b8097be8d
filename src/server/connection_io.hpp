#pragma once

// Reading and writing on a connection's stream, by hand rather than through Asio's asynchronous
// operations: a request that is already there costs no round through the event loop. Each wait
// goes through the loop and is held to the connection's deadline. Every operation reports how it
// ended as an IoStatus.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/connection.hpp"
#include "server/framing.hpp"
#include "server/piece_pool.hpp"

namespace glimra::server {

// The most a connection's buffer holds: a whole header, or a chunk's size line or the trailer
// section (each limited like a header), and one read beside it.
inline constexpr std::size_t kBufferLimit = kHeaderLimit + kPieceSize;

// How a read, a write or a wait on a connection ended.
enum class IoStatus {
  kDone,    // It did what was asked.
  kEnded,   // The peer ended the stream before anything more came.
  kReset,   // The peer reset the connection.
  kFailed,  // The stream failed otherwise, or a file being sent ended early.
  kCut,     // The wait was ended: a deadline passed, the connection was closed to make room, or
            // the server stops.
  kFull,    // The connection's buffer holds kBufferLimit bytes already.
};

// What a read took in: the count of bytes, more than zero exactly when the status is kDone.
struct Received {
  IoStatus Status = IoStatus::kDone;
  std::size_t Count = 0;
};

// Waits until the connection's stream is ready for `direction`: kDone, or kCut when the connection
// was closed to make room or its deadline passed meanwhile. A wait in the middle of a transfer may
// last the stall limit.
boost::asio::awaitable<IoStatus> waitFor(Connection& connection, Stream::Direction direction);

// Sends all of `bytes`; `more` says that more follows at once.
boost::asio::awaitable<IoStatus> sendAll(Connection& connection, std::string_view bytes,
                                         bool more = false);

// Sends `size` bytes of the file `file` from its start; kFailed also when the file ended early.
boost::asio::awaitable<IoStatus> sendFile(Connection& connection, int file, std::int64_t size);

// Reads what the stream has into `into`, waiting for it when there is nothing yet.
boost::asio::awaitable<Received> readSome(Connection& connection, std::span<char> into);

// Reads what the stream has into the connection's buffer. A buffer with room for a whole piece
// (made for a large body) is read into directly; otherwise the bytes land in a scratch buffer of
// the thread and only as many as came are added, so that one read takes in a whole small request
// and a connection's buffer is only as large as the requests it receives. A buffer that holds
// kBufferLimit bytes already takes no more: kFull.
boost::asio::awaitable<Received> readIntoBuffer(Connection& connection);

}  // namespace glimra::server
