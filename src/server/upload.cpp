#include "server/upload.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/drop_protocol.hpp"
#include "server/await_store.hpp"
#include "server/connection.hpp"
#include "server/framing.hpp"
#include "server/piece_pool.hpp"
#include "server/router.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A chunked upload sets aside this much of the upload budget beyond what has arrived.
constexpr std::uint64_t kBudgetStep = std::uint64_t{1} << 20;

// Why a body could not be read to its end.
enum class BodyFault {
  kNone,
  kTooLarge,     // Over the cap, found as a chunked body arrived.
  kOutOfBudget,  // A chunked body outgrew what the upload budget has room for.
  kCut,          // The reaper cut it: it stalled, fell below the minimum rate, or the server stops.
  kHungUp,       // The client ended or reset the connection, or the stream failed.
  kBadFraming,   // Framing the parser refused, a chunk-size line or a trailer over the limit.
};

BodyFault faultOf(IoStatus status) {
  switch (status) {
    case IoStatus::kDone:
      return BodyFault::kNone;
    case IoStatus::kCut:
      return BodyFault::kCut;
    case IoStatus::kEnded:
    case IoStatus::kReset:
    case IoStatus::kFailed:
      return BodyFault::kHungUp;
    case IoStatus::kFull:
      return BodyFault::kBadFraming;
  }
  return BodyFault::kBadFraming;
}

// The outcome of an upload that ended with `reply` after `received` body bytes, its body not
// read to its end unless the caller says so.
Outcome uploadOutcome(Response reply, Metrics::Upload counted, bool linger, std::int64_t received,
                      std::optional<Metrics::Refusal> refused = {}, std::string why = {}) {
  Outcome outcome;
  outcome.Reply = std::move(reply);
  outcome.Linger = linger;
  outcome.BodyComplete = false;
  outcome.Count = {.Kind = Metrics::RequestKind::kUpload,
                   .Upload = counted,
                   .Take = {},
                   .Bytes = received,
                   .Refused = refused,
                   .Why = std::move(why)};
  return outcome;
}

// The outcome of an upload whose body could not be read to its end.
Outcome unreadBody(BodyFault fault, std::int64_t received, std::uint64_t cap) {
  switch (fault) {
    case BodyFault::kTooLarge:
      return uploadOutcome(uploadRefused(cap), Metrics::Upload::kRefused, true, received,
                           Metrics::Refusal::kTooLarge);
    case BodyFault::kOutOfBudget:
      return uploadOutcome(busy(), Metrics::Upload::kBusy, true, received,
                           Metrics::Refusal::kUploadBudget);
    case BodyFault::kCut:
      // Nobody waits for a reply.
      return uploadOutcome(
          uploadAbandoned(received, "it stalled, was too slow, or the daemon stopped"),
          Metrics::Upload::kAbandoned, false, received);
    case BodyFault::kHungUp:
      return uploadOutcome(uploadAbandoned(received, "the client hung up"),
                           Metrics::Upload::kAbandoned, false, received);
    case BodyFault::kNone:
    case BodyFault::kBadFraming:
      break;
  }
  return uploadOutcome(badFraming(), Metrics::Upload::kRefused, true, received,
                       Metrics::Refusal::kMalformed);
}

// Reads the rest of a chunked body, handing each piece to `store_piece` as the chunk parser finds
// it in the connection's buffer, before the buffer lets go of it. The share of the budget grows a
// step ahead of what has arrived.
template <typename StorePiece>
asio::awaitable<BodyFault> readChunkedBody(Connection& connection, Parser& parser,
                                           std::uint64_t cap, BudgetShare& share,
                                           const std::int64_t& received, StorePiece& store_piece) {
  std::vector<std::span<const char>> pieces;
  auto on_chunk_body = [&pieces](std::uint64_t, std::string_view piece, boost::beast::error_code&) {
    pieces.emplace_back(piece.data(), piece.size());
    return piece.size();
  };
  parser.on_chunk_body(on_chunk_body);
  parser.eager(true);
  connection.Buffer.reserve(kPieceSize);
  while (!parser.is_done()) {
    if (connection.Buffer.size() > 0) {
      pieces.clear();
      boost::beast::error_code error;
      std::size_t used = parser.put(connection.Buffer.data(), error);
      for (std::span<const char> piece : pieces) co_await store_piece(piece);
      connection.Buffer.consume(used);
      if (!share.GrowTo(
              std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(received) + kBudgetStep))) {
        co_return BodyFault::kOutOfBudget;
      }
      if (error == http::error::need_more) {
        // What is left unparsed is a chunk-size line or the trailer section, each held to the
        // limit of a header. The parser looks only for CRLF and would wait past a line ended by
        // a bare LF for good.
        std::string_view unparsed(static_cast<const char*>(connection.Buffer.data().data()),
                                  connection.Buffer.size());
        if (unparsed.size() > kHeaderLimit || hasBareLineFeed(unparsed)) {
          co_return BodyFault::kBadFraming;
        }
      } else if (error == http::error::body_limit) {
        co_return BodyFault::kTooLarge;
      } else if (error) {
        co_return BodyFault::kBadFraming;
      } else if (used > 0) {
        continue;
      }
    }
    Received read = co_await readIntoBuffer(connection);
    if (read.Status != IoStatus::kDone) co_return faultOf(read.Status);
  }
  co_return BodyFault::kNone;
}

// Reads the rest of a body of `declared` bytes: what came with the header first, then straight
// from the socket into a piece buffer, without the parser.
template <typename StorePiece>
asio::awaitable<BodyFault> readDeclaredBody(Connection& connection, std::uint64_t declared,
                                            StorePiece& store_piece) {
  std::uint64_t left = declared;
  std::size_t buffered =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, connection.Buffer.size()));
  co_await store_piece({static_cast<const char*>(connection.Buffer.data().data()), buffered});
  connection.Buffer.consume(buffered);
  left -= buffered;
  if (left == 0) co_return BodyFault::kNone;
  PieceLease piece;
  while (left > 0) {
    Received read = co_await readSome(
        connection,
        {piece.Data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize))});
    co_await store_piece({piece.Data(), read.Count});
    if (read.Status != IoStatus::kDone) co_return faultOf(read.Status);
    left -= read.Count;
  }
  co_return BodyFault::kNone;
}

// Reads an upload body under `cap` into a new item of the store, piece by piece, and commits it
// with what `terms` ask, under the daemon's `retention`.
asio::awaitable<Outcome> receiveUpload(Connection& connection, Parser& parser,
                                       const UploadLimits& limits, const UploadTerms& terms,
                                       Capacity& capacity, store::Store& store) {
  const std::uint64_t cap = limits.Cap;
  auto declared = parser.content_length();
  if (declared && *declared > cap) {
    // Refused on its declared length, without reading the body.
    co_return uploadOutcome(uploadRefused(cap), Metrics::Upload::kRefused, true, 0,
                            Metrics::Refusal::kTooLarge);
  }
  // A declared length is set aside at once; a chunked body's share grows as it arrives, a step
  // ahead of it, so that a body that trickles holds only what it has sent.
  BudgetShare share(capacity, declared ? *declared : std::min(cap, kBudgetStep));
  if (!share.Taken()) {
    co_return uploadOutcome(busy(), Metrics::Upload::kBusy, false, 0,
                            Metrics::Refusal::kUploadBudget);
  }
  Result<std::unique_ptr<store::Upload>> upload =
      co_await awaitStore<std::unique_ptr<store::Upload>>(
          [&store](auto done) { store.BeginUpload(std::move(done)); });
  if (!upload.ok() && upload.error().Kind == ErrorKind::kInternal) {
    co_return uploadOutcome(uploadFailed(upload.error()), Metrics::Upload::kAbandoned, false, 0);
  }
  if (!upload.ok() && upload.error().Kind == ErrorKind::kUnavailable) {
    co_return uploadOutcome(busy(), Metrics::Upload::kBusy, false, 0, Metrics::Refusal::kNoRoom,
                            upload.error().Message);
  }
  // A store that cannot keep the body still reads it to the end, so that the reply is the same
  // as for any other storage failure and the connection can carry on.
  std::optional<Error> storage_error;
  if (!upload.ok()) storage_error = upload.error();

  parser.body_limit(cap);
  // HTTP/1.0 has no 100 Continue: a client of that version sends its body anyway.
  if (expectsContinue(headerValue(parser.get(), http::field::expect)) &&
      parser.get().version() >= 11) {
    if (co_await sendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n") != IoStatus::kDone) {
      co_return uploadOutcome(uploadAbandoned(0, "the client hung up"), Metrics::Upload::kAbandoned,
                              false, 0);
    }
  }

  std::int64_t received = 0;
  // Hands a piece of the body to the store, unless the store has failed already.
  auto store_piece = [&](std::span<const char> piece) -> asio::awaitable<void> {
    received += static_cast<std::int64_t>(piece.size());
    if (piece.empty() || storage_error) co_return;
    Result<void> appended = co_await awaitStore<void>(
        [&](auto done) { upload.value()->Append(piece, std::move(done)); });
    if (!appended.ok()) {
      storage_error = appended.error();
      upload.value()->Abandon();
    }
  };
  BodyFault fault = BodyFault::kNone;
  if (parser.chunked()) {
    fault = co_await readChunkedBody(connection, parser, cap, share, received, store_piece);
  } else if (declared && *declared > 0) {
    fault = co_await readDeclaredBody(connection, *declared, store_piece);
  }
  if (fault != BodyFault::kNone) {
    if (upload.ok()) upload.value()->Abandon();
    co_return unreadBody(fault, received, cap);
  }
  if (storage_error) {
    Outcome failed =
        uploadOutcome(uploadFailed(*storage_error), Metrics::Upload::kFailed, false, received);
    failed.BodyComplete = true;
    co_return failed;
  }
  // The item's life counts from now, when it becomes visible, not from the request's start.
  Expiry expiry = ExpiryOf(terms, limits.Retention, std::chrono::system_clock::now());
  Result<std::string> id = co_await awaitStore<std::string>(
      [&](auto done) { upload.value()->Commit(expiry.Terms, std::move(done)); });
  Outcome done =
      id.ok() ? uploadOutcome(uploadStored(std::move(id).value(), received, expiry.Latest),
                              Metrics::Upload::kStored, false, received)
              : uploadOutcome(uploadFailed(id.error()),
                              id.error().Kind == ErrorKind::kInternal ? Metrics::Upload::kAbandoned
                                                                      : Metrics::Upload::kFailed,
                              false, received);
  done.BodyComplete = true;
  co_return done;
}

}  // namespace

asio::awaitable<Outcome> handleUpload(Connection& connection, Parser& parser,
                                      const UploadLimits& limits, Capacity& capacity,
                                      store::Store& store, Metrics& metrics) {
  const auto& request = parser.get();
  Result<UploadTerms> terms = ReadUploadTerms(headerValue(request, kVerifierHeader),
                                              headerValue(request, kExpireAfterHeader));
  if (!terms.ok()) {
    // Refused before its body is read, which leaves the connection unusable.
    Outcome refused = uploadOutcome(termsRefused(terms.error()), Metrics::Upload::kRefused, false,
                                    0, Metrics::Refusal::kMalformed);
    refused.BodyComplete = std::nullopt;
    co_return refused;
  }
  GaugeHold in_flight(metrics, Metrics::Gauge::kUploadsInFlight);
  co_return co_await receiveUpload(connection, parser, limits, terms.value(), capacity, store);
}

}  // namespace glimra::server
