#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace glimra {

// A store that keeps its items in memory, for the tests and the fuzzers: it keeps the whole
// contract of store::Store, completes every operation before it returns, and fails on demand.
// Its taken items have no descriptor, so a server sends them piece by piece. Safe to call from
// any thread.
class MemoryStore final : public store::Store {
 public:
  // How a commit draws the new item's id.
  enum class Ids {
    kRandom,    // From the system's random source, as the real stores do.
    kCounting,  // In order, so that an input can name what it uploaded: the first item is
                // 00000000-0000-4000-8000-000000000000, the next ...001, and so on.
  };
  // What the store does wrong until told otherwise.
  enum class Failure {
    kNone,
    kRandomSource,  // Starting an upload and taking fail with kInternal.
    kWrite,         // An append fails with kIo.
    kRead,          // Taking an item that is there fails with kIo, and leaves it.
    kOutOfMemory,   // An append throws std::bad_alloc.
  };

  explicit MemoryStore(Ids ids = Ids::kRandom);

  void Fail(Failure failure);

  // Puts an item under `id` as if it had been uploaded with `terms`, replacing what was there.
  void Put(const std::string& id, std::string bytes, const store::ItemTerms& terms = {});
  // The bytes of every item in the store, by id.
  std::map<std::string, std::string> Items();
  // The terms item `id` was committed with, or nothing when there is no such item.
  std::optional<store::ItemTerms> TermsOf(const std::string& id);
  // How many uploads were begun and are neither committed nor abandoned.
  int UploadsInFlight();

  void BeginUpload(store::Completion<std::unique_ptr<store::Upload>> done) override;
  void Take(std::string_view id, std::string_view proof,
            store::Completion<std::unique_ptr<store::TakenItem>> done) override;
  void Delete(std::string_view id, std::string_view proof, store::Completion<void> done) override;
  void Check(store::Completion<void> done) override;

 private:
  class MemoryUpload;

  struct Stored {
    std::string Bytes;
    store::ItemTerms Terms;
  };

  // The item `id` with the mutex held, or nothing when there is none; an item past its expiry is
  // removed here.
  Stored* findLive(std::string_view id);
  // What Take and Delete do with the mutex held, before they call their completion.
  Result<std::string> takeBytes(std::string_view id, std::string_view proof);
  Result<void> remove(std::string_view id, std::string_view proof);

  const Ids ids_;
  std::mutex mutex_;
  Failure failure_ = Failure::kNone;
  std::map<std::string, Stored, std::less<>> items_;
  int uploads_in_flight_ = 0;
  long long next_id_ = 0;
};

}  // namespace glimra
