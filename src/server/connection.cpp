#include "server/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace glimra::server {

namespace asio = boost::asio;

namespace {

// How long a body may take before its average rate is held to the minimum.
constexpr std::chrono::seconds kBodyRateGrace{10};
// How often each loop looks for connections past their deadline.
constexpr std::chrono::milliseconds kReapInterval{250};
// How long a refused upload's connection keeps draining what the client still sends, so that the
// client reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

bool transferring(const Connection& connection) {
  return connection.TransferStart != SteadyClock::time_point{};
}

// Nothing moves any more: the waits that follow are limited by the deadline set for them.
void endTransfer(Connection& connection) {
  connection.Stall = {};
  connection.TransferStart = {};
  connection.MinRate = 0;
}

// The moment past which the transfer in progress falls below its minimum average rate: the bytes
// moved so far buy `bytes / rate` seconds from its start, and no less than the grace.
SteadyClock::time_point rateDeadline(const Connection& connection) {
  if (connection.MinRate <= 0) return SteadyClock::time_point::max();
  auto earned = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(static_cast<double>(connection.TransferBytes) /
                                    static_cast<double>(connection.MinRate)));
  return connection.TransferStart + std::max<SteadyClock::duration>(earned, kBodyRateGrace);
}

// Whether the failed call left "not now, wait" in errno.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

void enterPhase(Connection& connection, Phase phase, const Deadlines& deadlines) {
  const SteadyClock::time_point now = SteadyClock::now();
  const Phase before = connection.Now;
  connection.Now = phase;
  switch (phase) {
    case Phase::kNew:
      connection.Since = now;
      connection.Deadline = after(now, deadlines.Header);
      return;
    case Phase::kHeader:
      // The first bytes of a request: its whole header must follow within the limit.
      connection.Deadline = after(now, deadlines.Header);
      if (before == Phase::kIdle) connection.Since = now;
      return;
    case Phase::kRequest:
      // From here on, only a transfer that stalls ends the connection.
      connection.Deadline = SteadyClock::time_point::max();
      connection.Stall = deadlines.Body;
      connection.TransferStart = now;
      connection.TransferBytes = 0;
      connection.MinRate = deadlines.MinBodyRate;
      return;
    case Phase::kIdle:
      endTransfer(connection);
      connection.Since = now;
      connection.Deadline = after(now, deadlines.Idle);
      return;
    case Phase::kLinger:
      endTransfer(connection);
      connection.Deadline = now + kLingerTime;
      return;
  }
}

void limitWait(Connection& connection) {
  if (!transferring(connection)) return;
  connection.Deadline =
      std::min(after(SteadyClock::now(), connection.Stall), rateDeadline(connection));
}

// The connections open on all loops together; each loop's count is its own to change.
std::size_t openConnections(const std::vector<std::unique_ptr<LoopState>>& loops) {
  std::size_t count = 0;
  for (const auto& loop : loops) count += loop->Open.load(std::memory_order_relaxed);
  return count;
}

// Every so often, cancels what the loop's connections wait for once their deadline has passed,
// and, when the server stops, ends those that wait for a request of which nothing has come.
// While more connections than the high-water mark are open (on all `loops`), a header has the
// shorter deadline, so that slots held by silent connections come back soon. Checking a list on a
// timer costs a request nothing but storing a time.
asio::awaitable<void> reap(LoopState& loop, const std::vector<std::unique_ptr<LoopState>>& loops,
                           const Deadlines& deadlines, std::size_t high_water) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (true) {
    tick.expires_after(kReapInterval);
    auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    SteadyClock::time_point now = SteadyClock::now();
    bool pressed = deadlines.HeaderUnderPressure > SteadyClock::duration::zero() &&
                   openConnections(loops) > high_water;
    for (Connection* connection : loop.Connections) {
      bool header_overdue = pressed && awaitingHeader(*connection) &&
                            now - connection->Since >= deadlines.HeaderUnderPressure;
      if (now >= connection->Deadline || (loop.Stopping && awaitingRequest(*connection)) ||
          header_overdue) {
        connection->Link.Cancel();
      }
    }
  }
}

// The deadlines the settings ask for; zero or less means no limit.
Deadlines deadlinesFor(const Config& config) {
  using std::chrono::duration_cast;
  return {
      .Header = duration_cast<SteadyClock::duration>(config.HeaderTimeout),
      .Body = duration_cast<SteadyClock::duration>(config.BodyTimeout),
      .Idle = duration_cast<SteadyClock::duration>(config.IdleTimeout),
      .HeaderUnderPressure = duration_cast<SteadyClock::duration>(config.HeaderTimeoutUnderPressure),
      .StopGrace = duration_cast<SteadyClock::duration>(config.StopGrace),
      .MinBodyRate = std::max<std::int64_t>(config.MinBodyRate, 0),
  };
}

asio::awaitable<IoStatus> waitFor(Connection& connection, Stream::Direction direction) {
  if (connection.Evicted) co_return IoStatus::kCut;
  limitWait(connection);
  bool ready = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&connection, direction](auto handler) {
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
      co_return IoStatus::kFailed;
    }
  }
  co_return IoStatus::kDone;
}

asio::awaitable<IoStatus> sendFile(Connection& connection, int file, std::int64_t size) {
  off_t offset = 0;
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

namespace {

// Reads what the stream has into `into`, waiting for readiness first when there is nothing yet;
// the bytes are read only once they are there, so `into` may be memory other sessions share.
asio::awaitable<Received> readWhatIsThere(Connection& connection, std::span<char> into) {
  while (true) {
    ssize_t count = connection.Link.Receive(into);
    if (count > 0) {
      connection.TransferBytes += count;
      co_return Received{IoStatus::kDone, static_cast<std::size_t>(count)};
    }
    if (count == 0) co_return Received{IoStatus::kEnded};
    if (errno == EINTR) continue;
    if (!wouldBlock()) {
      co_return Received{errno == ECONNRESET ? IoStatus::kReset : IoStatus::kFailed};
    }
    if (IoStatus waited = co_await waitFor(connection, Stream::Direction::kRead);
        waited != IoStatus::kDone) {
      co_return Received{waited};
    }
  }
}

}  // namespace

asio::awaitable<Received> readSome(Connection& connection, std::span<char> into) {
  while (true) {
    if (connection.Evicted) co_return Received{IoStatus::kCut};
    limitWait(connection);
    Stream::Reception read = co_await connection.Link.ReceiveWhenReady(into);
    if (read.Count > 0) {
      connection.TransferBytes += read.Count;
      co_return Received{IoStatus::kDone, static_cast<std::size_t>(read.Count)};
    }
    if (read.Count == 0) co_return Received{IoStatus::kEnded};
    if (read.Error == EINTR) continue;
    if (read.Error == ECANCELED) co_return Received{IoStatus::kCut};
    co_return Received{read.Error == ECONNRESET ? IoStatus::kReset : IoStatus::kFailed};
  }
}

asio::awaitable<Received> readIntoBuffer(Connection& connection) {
  auto& buffer = connection.Buffer;
  if (buffer.size() >= kBufferLimit) co_return Received{IoStatus::kFull};
  const std::size_t room = kBufferLimit - buffer.size();
  // A kept-alive connection waits for its next request with room of its own, so that the socket
  // fills it the moment the request arrives, without a look that finds nothing first.
  if (connection.Now == Phase::kIdle && buffer.capacity() - buffer.size() < kKeptAliveRoom) {
    buffer.reserve(buffer.size() + kKeptAliveRoom);
  }
  if (buffer.capacity() - buffer.size() >= kKeptAliveRoom) {
    auto space = buffer.prepare(std::min(buffer.capacity() - buffer.size(), room));
    Received read = co_await readSome(connection, {static_cast<char*>(space.data()), space.size()});
    buffer.commit(read.Count);
    co_return read;
  }
  // The scratch buffer is shared by the sessions of this thread, so bytes are read into it only
  // once they are there, and moved out before this session can be suspended again.
  thread_local const std::unique_ptr<char[]> scratch =
      std::make_unique_for_overwrite<char[]>(kPieceSize);
  Received read = co_await readWhatIsThere(connection, {scratch.get(), std::min(kPieceSize, room)});
  if (read.Count > 0) {
    auto space = buffer.prepare(read.Count);
    std::memcpy(space.data(), scratch.get(), read.Count);
    buffer.commit(read.Count);
  }
  co_return read;
}

}  // namespace glimra::server
