#pragma once

// What a handler of the session (an upload, a take, a delete, any other route) made of a request:
// the reply, what becomes of the connection, and how the metrics count it. The session sends the
// reply and counts what the outcome says, so a handler decides its count where it decides its
// reply.

#include <cstdint>
#include <optional>
#include <string>

#include "server/metrics.hpp"
#include "server/router.hpp"

namespace glimra::server {

// How the metrics count one request.
struct Counted {
  Metrics::RequestKind Kind = Metrics::RequestKind::kOther;  // Its duration's histogram.
  std::optional<Metrics::Upload> Upload = {};  // An upload, counted with Bytes received.
  std::optional<Metrics::Take> Take = {};      // A take or a delete, counted with Bytes sent.
  std::int64_t Bytes = 0;
  std::optional<Metrics::Refusal> Refused = {};  // Why it was turned away, if it was.
  std::string Why = {};                          // A busy refusal's reason, for the log.
};

// What a handler made of a request.
struct Outcome {
  // The reply the session sends, unless the handler sent one itself.
  Response Reply = {};
  // The handler sent its reply itself (a take's item): Reply is not sent.
  bool Replied = false;
  // With Replied: the whole reply went out and the connection may serve its next request.
  bool KeepOpen = false;
  // After the reply, drain what the client still sends before closing.
  bool Linger = false;
  // Whether the handler read the request's body to its end; nothing when it left the body alone,
  // which is then complete only if the header said there is none. A body left unread cannot be
  // skipped safely, so the connection then ends after the reply.
  std::optional<bool> BodyComplete = {};
  Counted Count = {};
};

// Counts a refusal. A 503 says nothing in the log by itself, so each cause of one is logged too,
// with `why`, at most once a second: a client can provoke them at will.
void countRefusal(Metrics& metrics, Metrics::Refusal cause, std::string_view why = {});

// Counts what `counted` says, but for its duration, which the request's timer counts.
void countOutcome(Metrics& metrics, const Counted& counted);

}  // namespace glimra::server
