#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace glimra::server {

// The byte stream one connection is served over. The daemon's streams are TCP sockets; tests and
// the fuzzer feed a session from memory through the same calls. The calls follow the system calls
// of a non-blocking socket, so that the socket's implementation is a thin pass-through: a result
// of -1 leaves the reason in errno, EAGAIN meaning "not now, wait".
class Stream {
 public:
  enum class Direction { kRead, kWrite };

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // As recv(2): the count of bytes read into `into`, 0 at the end of the stream, -1 on failure.
  virtual ssize_t Receive(std::span<char> into) = 0;

  // What ReceiveWhenReady read: as Receive's result, with the reason of a failure in Error
  // (ECANCELED when the wait was cancelled) rather than in errno.
  struct Reception {
    ssize_t Count = 0;
    int Error = 0;
  };

  // Reads into `into` as Receive does, but waits for bytes when none are there yet: never "not
  // now". `into` must stay the caller's alone until this completes, since a socket fills it
  // as soon as the bytes arrive. A socket reads without asking first when it knows bytes wait,
  // and otherwise waits without the re-arming that Wait costs.
  virtual boost::asio::awaitable<Reception> ReceiveWhenReady(std::span<char> into) = 0;

  // As send(2) without SIGPIPE: the count of bytes taken, -1 on failure. `more` says that more
  // bytes follow at once, so that they may leave together.
  virtual ssize_t Send(std::string_view bytes, bool more) = 0;

  // As sendfile(2): sends up to `count` bytes of `file` from `offset`, advances `offset` by the
  // count sent and gives it, -1 on failure.
  virtual ssize_t SendFile(int file, off_t& offset, std::size_t count) = 0;

  // Calls `ready` once the stream can go on in `direction` (with true), or once the wait is
  // cancelled or the stream fails (with false). It is called from the event loop that runs the
  // connection, never before Wait returns.
  virtual void Wait(Direction direction, std::function<void(bool)> ready) = 0;

  // Ends the wait in progress, if any: its callback runs with false.
  virtual void Cancel() = 0;

  // Tells the peer that nothing more will be sent.
  virtual void ShutdownSend() = 0;
};

}  // namespace glimra::server
