#pragma once

// One connection of the HTTP service as its event loop keeps it: its phase, its deadlines and its
// place in the loop's list, and the reaper that holds the loop's connections to their deadlines.
// Only the files of the service include this (it brings Beast's buffer and Asio's coroutines).
// Then the reads and writes on a connection's stream, by hand rather than through Asio's
// asynchronous operations: a request that is already there costs no round through the event
// loop. Each wait goes through the loop and is held to the connection's deadline; every
// operation reports how it ended as an IoStatus.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/framing.hpp"
#include "server/metrics.hpp"
#include "server/piece_pool.hpp"
#include "server/stream.hpp"

namespace glimra::server {

class AddressShare;
class GuessThrottle;

using SteadyClock = std::chrono::steady_clock;

// How long each phase of a connection may take; zero means no limit.
struct Deadlines {
  SteadyClock::duration Header{};  // A request's whole header, from its first byte.
  SteadyClock::duration Body{};    // A body or a reply that moves nothing at all.
  SteadyClock::duration Idle{};    // A kept-alive connection waiting for its next request.
  // A header while more than three quarters of the connections are open; zero: as Header.
  SteadyClock::duration HeaderUnderPressure{};
  SteadyClock::duration StopGrace{};
  // Bytes per second a body or a reply must average once it has run for kBodyRateGrace; zero
  // means no minimum.
  std::int64_t MinBodyRate = 0;
};

// `now` + `limit`, or never when there is no limit.
inline SteadyClock::time_point after(SteadyClock::time_point now, SteadyClock::duration limit) {
  return limit > SteadyClock::duration::zero() ? now + limit : SteadyClock::time_point::max();
}

// The phases of a connection. Each sets the deadline the reaper holds the connection to; see
// enterPhase.
enum class Phase {
  kNew,      // Accepted; nothing of its first request has come.
  kIdle,     // Kept alive after a reply; nothing of its next request has come.
  kHeader,   // The first bytes of a request have come; its whole header must follow in time.
  kRequest,  // The header is whole: a body or a reply moves, each wait limited by stalls and rate.
  kLinger,   // An upload was refused and the connection half-closed: it drains a short while.
};

// What one connection keeps between its requests.
struct Connection {
  Stream& Link;
  boost::beast::flat_buffer Buffer;  // Made with kBufferLimit as its most.
  std::string Out;  // The bytes of the reply being sent.
  Phase Now = Phase::kNew;
  // Past this moment the reaper of the loop cancels whatever the connection waits for.
  SteadyClock::time_point Deadline = SteadyClock::time_point::max();
  // While bytes of a body or a reply move: each wait may last this long, from its start.
  SteadyClock::duration Stall{};
  // While a body or a reply moves: when it began, the bytes moved since, and the rate they must
  // average after the grace (zero: none).
  SteadyClock::time_point TransferStart{};
  std::int64_t TransferBytes = 0;
  std::int64_t MinRate = 0;
  bool Evicted = false;  // Closed to make room for a new connection: it waits for nothing more.
  bool Trusted = false;  // From a trusted address: its requests may name the client they forward.
  // When the wait for its present request began: the connection's start, the end of the request
  // before, or, once a kept-alive connection receives the first byte of a header, that moment.
  SteadyClock::time_point Since{};
  std::uint64_t Serial = 0;  // Names it within its loop, for a close asked by another thread.
  std::size_t Slot = 0;      // Its place in the loop's list.
};

// Moves `connection` into `phase` and sets the deadline that phase has from now, as `deadlines`
// ask: kNew and kHeader the header limit, kIdle the idle limit, kRequest none of its own (each
// wait is limited as it begins, see limitWait), kLinger a short fixed drain. The only place where
// a connection's phase and deadline change.
void enterPhase(Connection& connection, Phase phase, const Deadlines& deadlines);

// Limits the wait that begins now: in kRequest, to the stall limit from now and to the moment the
// transfer falls below its minimum average rate; in the other phases the phase's deadline holds.
void limitWait(Connection& connection);

// Kept alive and waiting for its next request, of which nothing has come yet.
inline bool idleBetweenRequests(const Connection& connection) {
  return connection.Now == Phase::kIdle;
}

// Waiting for a request of which nothing has come yet: a stopping server ends such a connection.
inline bool awaitingRequest(const Connection& connection) {
  return connection.Now == Phase::kNew || connection.Now == Phase::kIdle;
}

// Waiting for a request's header to come whole: a fresh connection, or a kept-alive one that has
// begun to receive its next request.
inline bool awaitingHeader(const Connection& connection) {
  return connection.Now == Phase::kNew || connection.Now == Phase::kHeader;
}

// What one event loop knows of its connections. Touched by the loop's own thread only, but for
// `Open`, which a stopping server reads from another loop.
struct LoopState {
  std::vector<Connection*> Connections;
  std::uint64_t LastSerial = 0;
  std::atomic<std::size_t> Open{0};
  bool Stopping = false;  // No new request is read; idle connections end.
  Metrics* Counters = nullptr;  // The server's metrics, shared by all loops.
  AddressShare* Share = nullptr;  // The sources' shares, shared by all loops; none without sockets.
  GuessThrottle* Guesses = nullptr;  // The records of guesses at items, shared by all loops.
};

// The connections open on all loops together; each loop's count is its own to change.
std::size_t openConnections(const std::vector<std::unique_ptr<LoopState>>& loops);

// Keeps a connection in its loop's list for as long as its session lives.
class Registration {
 public:
  Registration(LoopState& loop, Connection& connection) : loop_(loop), connection_(connection) {
    connection.Slot = loop.Connections.size();
    connection.Serial = ++loop.LastSerial;
    loop.Connections.push_back(&connection);
    loop.Open.fetch_add(1, std::memory_order_relaxed);
    loop.Counters->Raise(Metrics::Gauge::kConnectionsOpen);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    Connection* last = loop_.Connections.back();
    loop_.Connections[connection_.Slot] = last;
    last->Slot = connection_.Slot;
    loop_.Connections.pop_back();
    loop_.Open.fetch_sub(1, std::memory_order_relaxed);
    loop_.Counters->Lower(Metrics::Gauge::kConnectionsOpen);
  }

 private:
  LoopState& loop_;
  Connection& connection_;
};

// Every so often, cancels what the loop's connections wait for once their deadline has passed,
// and, when the server stops, ends those that wait for a request of which nothing has come.
// While more connections than the high-water mark are open (on all `loops`), a header has the
// shorter deadline, so that slots held by silent connections come back soon. Checking a list on a
// timer costs a request nothing but storing a time.
boost::asio::awaitable<void> reap(LoopState& loop,
                                  const std::vector<std::unique_ptr<LoopState>>& loops,
                                  const Deadlines& deadlines, std::size_t high_water);

// The deadlines the settings ask for; zero or less means no limit.
Deadlines deadlinesFor(const Config& config);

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

// Reads what the stream has into `into`, waiting for it when there is nothing yet. `into` is the
// session's own until this returns: the stream may fill it while the session waits.
boost::asio::awaitable<Received> readSome(Connection& connection, std::span<char> into);

// The room a kept-alive connection's buffer has for its next request.
inline constexpr std::size_t kKeptAliveRoom = 2048;

// Reads what the stream has into the connection's buffer. A buffer with kKeptAliveRoom free or
// more is read into directly (one made for a large body, or a kept-alive connection's, which is
// given that room while it waits between requests); otherwise the bytes land in a scratch buffer
// of the thread and only as many as came are added, so that a new connection's buffer is only as
// large as the requests it receives. A buffer that holds kBufferLimit bytes already takes no
// more: kFull.
boost::asio::awaitable<Received> readIntoBuffer(Connection& connection);

}  // namespace glimra::server
