#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace glimra::store {

// How a store operation hands back its outcome. A backend may call it before the operation returns
// (the directory store always does) or later, from the event loop of the thread that started the
// operation (a backend that waits on the network); it is called exactly once either way. A caller
// must not assume either.
template <typename T>
using Completion = std::function<void(Result<T>)>;

// What the sender set on an item, kept with it from the moment it appears until it is gone: the
// item is never visible without them, and they never outlive it.
struct ItemTerms {
  // The 32 bytes that the proof of a take or a delete must equal: the SHA-256 digest of the token
  // that takes or deletes the item, or, for an item that asks for two tokens, the first 16 bytes
  // of the digest of each. Empty: anybody who knows the id may take the item, and nobody may
  // delete it.
  std::string Verifier;
  // When the item dies, when that is sooner than the store's retention: from then on it is never
  // handed out, whatever the sweep's schedule. Not set: the retention alone decides.
  std::optional<std::chrono::system_clock::time_point> Expires;
};

// An item being written: private and invisible until Commit. Destroying an upload that was not
// committed abandons it. Used by one request at a time; not safe to share between threads.
class Upload {
 public:
  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  virtual ~Upload() = default;

  // Appends `piece` to the item. `piece` must stay valid until `done` runs. Fails with kIo when
  // the bytes cannot be stored (the message names the operation, the path and the reason); the
  // upload is then good only for Abandon.
  virtual void Append(std::span<const char> piece, Completion<void> done) = 0;

  // Makes the item visible under a new item id, together with `terms`, and gives the id. Fails
  // with kInternal when no id can be drawn (a broken random source), with kInvalidInput when the
  // terms' verifier is neither empty nor 32 bytes, and with kIo when the item cannot be
  // completed; each way nothing is left behind.
  virtual void Commit(const ItemTerms& terms, Completion<std::string> done) = 0;

  // Drops everything written so far. Safe to call more than once and after a failure.
  virtual void Abandon() = 0;
};

// An item taken out of the store: it is no longer in the store, and what is here is the only
// copy. Used by one request at a time.
class TakenItem {
 public:
  TakenItem() = default;
  TakenItem(const TakenItem&) = delete;
  TakenItem& operator=(const TakenItem&) = delete;
  virtual ~TakenItem() = default;

  // The item's length in bytes.
  virtual std::int64_t Size() const = 0;

  // A descriptor of a regular file whose first Size() bytes, from offset 0, are the item's (what
  // follows them is the backend's own and is never sent), for sending without a copy through user
  // space (sendfile), or -1 when the backend has none (the default). The descriptor stays owned by
  // the item.
  virtual int Descriptor() const { return -1; }

  // Reads the next bytes of the item into `buffer` and gives how many were read; 0 means the end.
  // `buffer` must stay valid until `done` runs. Fails with kIo.
  virtual void Read(std::span<char> buffer, Completion<std::size_t> done) = 0;
};

// What a store tells of itself for the daemon's metrics; a figure it does not keep is left out.
struct StoreFigures {
  // The items in the store now.
  std::optional<std::int64_t> ItemsStored;
  // How many expired items and leftovers the store's own sweep has removed.
  std::optional<std::uint64_t> SweepRemovals;
};

// Where the daemon keeps its items. One instance serves every event loop of the daemon, so all
// operations are safe to call from any thread.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // Starts a new upload. Fails with kInternal when the random source fails and with kIo when no
  // private place for the bytes can be made.
  virtual void BeginUpload(Completion<std::unique_ptr<Upload>> done) = 0;

  // Takes the item `id` (already checked to be in item-id form) out of the store. `proof` is what
  // the taker proves with (32 bytes built from the tokens it presented), or empty when it
  // presented none. An item stored with a verifier is taken only when `proof` equals it (compared
  // in constant time); otherwise the take fails and the item stays: with kForbiddenHalfMatch when
  // the first 16 bytes of `proof` and the verifier are equal and only the last 16 differ (the
  // taker holds one of the two secrets a verifier may be made of), with kForbidden for any other
  // mismatch (a proof of another length, or none, included). Of concurrent takes of one id,
  // exactly one succeeds; the others fail with kNotFound, as does a take of an id that was never
  // stored, was taken or has expired (an item past the expiry its sender set is removed then).
  // Fails with kIo when the item exists but cannot be read, and then leaves it in place.
  virtual void Take(std::string_view id, std::string_view proof,
                    Completion<std::unique_ptr<TakenItem>> done) = 0;

  // Removes the item `id` (in item-id form) without handing it out, for its sender. Succeeds only
  // for an item stored with a verifier equal to `proof` (compared in constant time). Fails with
  // kNotFound as a take would, with kForbidden when the item has no verifier or `proof` does not
  // match, and with kForbiddenHalfMatch when only their first 16 bytes match, as for a take,
  // leaving it in place. Exclusive with takes: of a take and a delete that overlap, at most one
  // succeeds.
  virtual void Delete(std::string_view id, std::string_view proof, Completion<void> done) = 0;

  // Succeeds when the store answers now; fails with kUnavailable and the reason otherwise. The health check
  // calls it.
  virtual void Check(Completion<void> done) = 0;

  // The figures the store keeps, read without listing or scanning what it holds, or nothing (the
  // default) when it keeps none.
  virtual std::optional<StoreFigures> Figures() const { return std::nullopt; }

  // Called once on the thread of each event loop, from that loop, before it serves: from then on
  // operations started on this thread may complete later from `loop`. A backend that completes
  // every operation before it returns has nothing to do here.
  virtual void AttachEventLoop(boost::asio::io_context& loop) { (void)loop; }
};

}  // namespace glimra::store
