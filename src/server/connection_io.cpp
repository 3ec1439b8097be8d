/*
 * Moves bytes between a connection's non-blocking stream and memory or a file, as coroutines that
 * try the call first and suspend only when it would block. Reads and writes share one pattern:
 * progress is added to TransferBytes, EINTR retries at once, and EAGAIN goes through waitFor,
 * which sets the deadline before it suspends. A wait that is cut ends the whole operation with
 * that status.
 */
#include "server/connection_io.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;

namespace {

// Whether the failed call left "not now, wait" in errno.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

asio::awaitable<IoStatus> waitFor(Connection& connection, Stream::Direction direction) {
  if (connection.Evicted) co_return IoStatus::kCut;
  // Set anew for each wait, from the bytes counted so far. With a 60 s stall limit and a minimum
  // of 1024 bytes per second, 1 MiB moved buys 1024 s from the transfer's start, so a wait begun
  // at 1000 s ends at 1024 s, not 1060 s.
  limitWait(connection);
  bool ready = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&connection, direction](auto handler) {
        // Asio's handler can only be moved; behind a shared pointer, the callback that holds it
        // can be copied.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        connection.Link.Wait(direction, [waiting](bool ready) { std::move (*waiting)(ready); });
      },
      asio::use_awaitable);
  co_return ready ? IoStatus::kDone : IoStatus::kCut;
}

asio::awaitable<IoStatus> sendAll(Connection& connection, std::string_view bytes, bool more) {
  while (!bytes.empty()) {
    ssize_t sent = connection.Link.Send(bytes, more);
    if (sent > 0) {
      // A short send is normal: the rest goes out in the next round.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      connection.TransferBytes += sent;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && wouldBlock()) {
      if (IoStatus waited = co_await waitFor(connection, Stream::Direction::kWrite);
          waited != IoStatus::kDone) {
        co_return waited;
      }
    } else {
      // Also taken when nothing was sent without an error, so the loop cannot spin.
      co_return IoStatus::kFailed;
    }
  }
  co_return IoStatus::kDone;
}

asio::awaitable<IoStatus> sendFile(Connection& connection, int file, std::int64_t size) {
  off_t offset = 0;
  // Nothing in this loop changes `offset`: it ends only as SendFile advances it.
  while (offset < size) {
    ssize_t sent = connection.Link.SendFile(file, offset, static_cast<std::size_t>(size - offset));
    if (sent > 0) {
      connection.TransferBytes += sent;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && wouldBlock()) {
      if (IoStatus waited = co_await waitFor(connection, Stream::Direction::kWrite);
          waited != IoStatus::kDone) {
        co_return waited;
      }
      continue;
    }
    co_return IoStatus::kFailed;
  }
  co_return IoStatus::kDone;
}

asio::awaitable<Received> readSome(Connection& connection, std::span<char> into) {
  while (true) {
    ssize_t count = connection.Link.Receive(into);
    if (count > 0) {
      connection.TransferBytes += count;
      co_return Received{IoStatus::kDone, static_cast<std::size_t>(count)};
    }
    if (count == 0) co_return Received{IoStatus::kEnded};
    if (errno == EINTR) continue;
    // errno must be read before anything else can overwrite it.
    if (!wouldBlock()) co_return Received{errno == ECONNRESET ? IoStatus::kReset : IoStatus::kFailed};
    if (IoStatus waited = co_await waitFor(connection, Stream::Direction::kRead);
        waited != IoStatus::kDone) {
      co_return Received{waited};
    }
  }
}

asio::awaitable<Received> readIntoBuffer(Connection& connection) {
  auto& buffer = connection.Buffer;
  if (buffer.size() >= kBufferLimit) co_return Received{IoStatus::kFull};
  // At least 1 here, and it keeps the buffer within kBufferLimit.
  const std::size_t room = kBufferLimit - buffer.size();
  if (buffer.capacity() - buffer.size() >= kPieceSize / 2) {
    // Asks for no more than the spare capacity, so the buffer does not reallocate.
    auto space = buffer.prepare(std::min(buffer.capacity() - buffer.size(), room));
    Received read = co_await readSome(connection, {static_cast<char*>(space.data()), space.size()});
    // Count is 0 unless the read is kDone, so a failed read adds nothing.
    buffer.commit(read.Count);
    co_return read;
  }
  // The scratch buffer is shared by the sessions of this thread: the bytes are moved out of it
  // before this session can be suspended again.
  thread_local const std::unique_ptr<char[]> scratch =
      std::make_unique_for_overwrite<char[]>(kPieceSize);
  // readSome returns as soon as bytes land, so no wait falls between filling the scratch buffer
  // and the copy below.
  Received read = co_await readSome(connection, {scratch.get(), std::min(kPieceSize, room)});
  if (read.Count > 0) {
    auto space = buffer.prepare(read.Count);
    std::memcpy(space.data(), scratch.get(), read.Count);
    buffer.commit(read.Count);
  }
  co_return read;
}

}  // namespace glimra::server
