#pragma once

// One connection of the HTTP service as its event loop keeps it: its phase, its deadlines and its
// place in the loop's list, and the reaper that holds the loop's connections to their deadlines.
// Only the files of the service include this (it brings Beast's buffer and Asio's coroutines).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/metrics.hpp"
#include "server/stream.hpp"

namespace glimra::server {

class AddressShare;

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

// What one connection keeps between its requests.
struct Connection {
  Stream& Link;
  boost::beast::flat_buffer Buffer;  // Made with kBufferLimit as its most.
  std::string Out;  // The bytes of the reply being sent.
  // Past this moment the reaper of the loop cancels whatever the connection waits for.
  SteadyClock::time_point Deadline = SteadyClock::time_point::max();
  // While bytes of a body or a reply move: each wait may last this long, from its start.
  SteadyClock::duration Stall{};
  // While a body or a reply moves: when it began, the bytes moved since, and the rate they must
  // average after the grace (zero: none).
  SteadyClock::time_point TransferStart{};
  std::int64_t TransferBytes = 0;
  std::int64_t MinRate = 0;
  bool Idle = true;      // Waiting for a request of which nothing has come yet.
  bool Served = false;   // A reply has gone out on it: it is a kept-alive connection.
  bool Busy = false;     // A request's header has come whole, and the request is in progress.
  bool Evicted = false;  // Closed to make room for a new connection: it waits for nothing more.
  bool Trusted = false;  // From a trusted address: its requests may name the client they forward.
  // When the wait for its present request began: the connection's start, the end of the request
  // before, or, once a kept-alive connection receives the first byte of a header, that moment.
  SteadyClock::time_point Since{};
  std::uint64_t Serial = 0;  // Names it within its loop, for a close asked by another thread.
  std::size_t Slot = 0;      // Its place in the loop's list.
};

// Kept alive and waiting for its next request, of which nothing has come yet.
inline bool idleBetweenRequests(const Connection& connection) {
  return connection.Idle && connection.Served;
}

// Waiting for a request's header to come whole: a fresh connection, or a kept-alive one that has
// begun to receive its next request.
inline bool awaitingHeader(const Connection& connection) {
  return !connection.Busy && !idleBetweenRequests(connection);
}

// A body or a reply starts to move: its stalls and its average rate are limited from now on.
inline void startTransfer(Connection& connection, const Deadlines& deadlines) {
  connection.Stall = deadlines.Body;
  connection.TransferStart = SteadyClock::now();
  connection.TransferBytes = 0;
  connection.MinRate = deadlines.MinBodyRate;
}

inline bool transferring(const Connection& connection) {
  return connection.TransferStart != SteadyClock::time_point{};
}

// Nothing moves any more: the waits that follow are limited by the deadline set for them.
inline void endTransfer(Connection& connection) {
  connection.Stall = {};
  connection.TransferStart = {};
  connection.MinRate = 0;
}

// The moment past which the transfer in progress falls below its minimum average rate: the bytes
// moved so far buy `bytes / rate` seconds from its start, and no less than the grace.
SteadyClock::time_point rateDeadline(const Connection& connection);

// A kept-alive connection between requests: it may wait for the next one as long as the idle
// limit allows, and a stopping server ends it.
void waitForNextRequest(Connection& connection, const Deadlines& deadlines);

// What one event loop knows of its connections. Touched by the loop's own thread only, but for
// `Open`, which a stopping server reads from another loop.
struct LoopState {
  std::vector<Connection*> Connections;
  std::uint64_t LastSerial = 0;
  std::atomic<std::size_t> Open{0};
  bool Stopping = false;  // No new request is read; idle connections end.
  Metrics* Counters = nullptr;  // The server's metrics, shared by all loops.
  AddressShare* Share = nullptr;  // The sources' shares, shared by all loops; none without sockets.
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

}  // namespace glimra::server
