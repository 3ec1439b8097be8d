#include "server/take.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "server/await_store.hpp"
#include "server/connection.hpp"
#include "server/guess_throttle.hpp"
#include "server/piece_pool.hpp"
#include "server/reply_head.hpp"
#include "server/router.hpp"
#include "server/take_proof.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;

namespace {

// Items up to this size are read into the reply and sent with its head in one write; larger ones
// follow the head by sendfile(2).
constexpr std::int64_t kSmallItem = std::int64_t{16} * 1024;

// How the metrics count a take or a delete: `success` when it succeeded, otherwise by the kind of
// its error.
Metrics::Take takeCount(const std::optional<Error>& error, Metrics::Take success) {
  if (!error) return success;
  switch (error->Kind) {
    case ErrorKind::kNotFound:
      return Metrics::Take::kNotFound;
    case ErrorKind::kForbidden:
    case ErrorKind::kForbiddenHalfMatch:
      return Metrics::Take::kForbidden;
    default:
      return Metrics::Take::kFailed;
  }
}

Outcome downloadOutcome(Response reply, Metrics::Take counted, std::int64_t bytes_sent) {
  Outcome outcome;
  outcome.Reply = std::move(reply);
  outcome.Count = {.Kind = Metrics::RequestKind::kDownload,
                   .Upload = {},
                   .Take = counted,
                   .Bytes = bytes_sent,
                   .Refused = {},
                   .Why = {}};
  return outcome;
}

// What is decided about a claim before the store: the outcome that answers it then, if any, or
// the proof it shows.
struct Checked {
  std::optional<Outcome> Answer;
  std::string Proof;
};

Checked checkClaim(GuessThrottle& guesses, const TakeClaim& claim) {
  if (claim.KeyToken) {
    if (std::optional<std::chrono::seconds> wait = guesses.LockedFor(claim.Id, SteadyClock::now())) {
      return {downloadOutcome(guessesLocked(*wait), Metrics::Take::kLocked, 0), {}};
    }
  }
  Result<std::string> proof = ReadTakeProof(claim.Token, claim.KeyToken);
  if (proof.ok()) return {std::nullopt, std::move(proof).value()};
  if (proof.error().Kind != ErrorKind::kInvalidInput) {
    return {downloadOutcome(takeFailed(claim.Id, proof.error()), Metrics::Take::kFailed, 0), {}};
  }
  Outcome refused;
  refused.Reply = proofRefused(proof.error());
  refused.Count.Kind = Metrics::RequestKind::kDownload;
  refused.Count.Refused = Metrics::Refusal::kMalformed;
  return {std::move(refused), {}};
}

// What the store's answer `error` (none for a success) to `claim` tells the throttle.
void noteAnswer(GuessThrottle& guesses, const TakeClaim& claim, const Error* error) {
  if (!claim.KeyToken) return;
  if (error == nullptr) return guesses.Forget(claim.Id);
  if (error->Kind != ErrorKind::kForbiddenHalfMatch) return;
  if (std::optional<std::chrono::seconds> lock = guesses.CountMiss(claim.Id, SteadyClock::now())) {
    LogLine("Too many tries with the key of an item, locked for " + std::to_string(lock->count()) +
            " s: " + std::string(claim.Id));
  }
}

// Sends `size` bytes of `item` piece by piece, as the store reads them; kFailed when the store
// failed or the item ended early.
asio::awaitable<IoStatus> sendPieces(Connection& connection, store::TakenItem& item,
                                     std::int64_t size) {
  PieceLease piece;
  std::int64_t left = size;
  while (left > 0) {
    Result<std::size_t> count = co_await awaitStore<std::size_t>([&](auto done) {
      item.Read({piece.Data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kPieceSize))},
                std::move(done));
    });
    if (!count.ok() || count.value() == 0) co_return IoStatus::kFailed;
    if (IoStatus sent = co_await sendAll(connection, {piece.Data(), count.value()});
        sent != IoStatus::kDone) {
      co_return sent;
    }
    left -= static_cast<std::int64_t>(count.value());
  }
  co_return IoStatus::kDone;
}

// Sends a taken item as a 200 reply (see handleTake) and logs how it went. The outcome is Replied
// once anything was sent; its Reply is the failure to send instead when the item could not be
// read before.
asio::awaitable<Outcome> sendItem(Connection& connection, store::TakenItem& item,
                                  std::string_view id, unsigned version, bool keep_alive) {
  std::int64_t size = item.Size();
  std::string& out = connection.Out;
  out.clear();
  AppendReplyHead(out, {.Status = 200,
                        .Version = version,
                        .ContentLength = size,
                        .Location = {},
                        .Allow = {},
                        .RetryAfter = {},
                        .KeepAlive = keep_alive,
                        .ContentType = {},
                        .CacheControl = kTakeCaching});
  std::size_t head_size = out.size();
  IoStatus sent = IoStatus::kFailed;
  if (size <= kSmallItem) {
    out.resize(head_size + static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < static_cast<std::size_t>(size)) {
      Result<std::size_t> count = co_await awaitStore<std::size_t>([&](auto done) {
        item.Read({out.data() + head_size + filled, static_cast<std::size_t>(size) - filled},
                  std::move(done));
      });
      if (!count.ok()) {
        co_return downloadOutcome(takeFailed(id, count.error()), Metrics::Take::kFailed, 0);
      }
      if (count.value() == 0) {
        co_return downloadOutcome(takeFailed(id, Error::Io("the item ended early")),
                                  Metrics::Take::kFailed, 0);
      }
      filled += count.value();
    }
    sent = co_await sendAll(connection, out);
  } else if (co_await sendAll(connection, out, /*more=*/true) == IoStatus::kDone) {
    sent = item.Descriptor() >= 0 ? co_await sendFile(connection, item.Descriptor(), size)
                                  : co_await sendPieces(connection, item, size);
  }
  const bool whole = sent == IoStatus::kDone;
  logTaken(id, whole ? TakeReply::kSent : TakeReply::kCutShort);
  Outcome outcome =
      downloadOutcome({}, whole ? Metrics::Take::kTaken : Metrics::Take::kFailed, whole ? size : 0);
  outcome.Replied = true;
  // A reply cut short leaves the client a short body: the connection must end.
  outcome.KeepOpen = whole && keep_alive;
  co_return outcome;
}

}  // namespace

asio::awaitable<Outcome> handleTake(Connection& connection, store::Store& store,
                                    GuessThrottle& guesses, const TakeClaim& claim,
                                    unsigned version, bool keep_alive) {
  Checked checked = checkClaim(guesses, claim);
  if (checked.Answer) co_return std::move(*checked.Answer);
  Result<std::unique_ptr<store::TakenItem>> taken =
      co_await awaitStore<std::unique_ptr<store::TakenItem>>(
          [&](auto done) { store.Take(claim.Id, checked.Proof, std::move(done)); });
  noteAnswer(guesses, claim, taken.ok() ? nullptr : &taken.error());
  if (!taken.ok()) {
    co_return downloadOutcome(takeFailed(claim.Id, taken.error()),
                              takeCount(taken.error(), Metrics::Take::kTaken), 0);
  }
  co_return co_await sendItem(connection, *taken.value(), claim.Id, version, keep_alive);
}

asio::awaitable<Outcome> handleDelete(store::Store& store, GuessThrottle& guesses,
                                      const TakeClaim& claim) {
  Checked checked = checkClaim(guesses, claim);
  if (checked.Answer) co_return std::move(*checked.Answer);
  Result<void> deleted = co_await awaitStore<void>(
      [&](auto done) { store.Delete(claim.Id, checked.Proof, std::move(done)); });
  noteAnswer(guesses, claim, deleted.ok() ? nullptr : &deleted.error());
  co_return downloadOutcome(
      deleteReply(claim.Id, deleted),
      takeCount(deleted.ok() ? std::optional<Error>() : std::optional<Error>(deleted.error()),
                Metrics::Take::kDeleted),
      0);
}

}  // namespace glimra::server
