/*
 * Keeps uploaded items in a map and plays the store's operations through without leaving the
 * calling thread. An upload gathers its bytes privately, a commit moves them into the map under a
 * new id, and a take moves them out again into an item that owns them. One mutex guards the map,
 * the chosen failure, the counters and the state of the uploads. The work is done in helpers that
 * release the mutex before a completion runs, so a completion may call the store again.
 */
#include "test_support/memory_store.hpp"

#include <new>

#include "store/item_id.hpp"
#include "store/proof_match.hpp"

namespace glimra {

namespace {

// 256 bits make 32 bytes. An empty verifier is also accepted and means the item has no token.
constexpr std::size_t kVerifierSize = 32;

// An item handed out: the only copy of its bytes.
class MemoryItem final : public store::TakenItem {
 public:
  explicit MemoryItem(std::string bytes) : bytes_(std::move(bytes)) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  void Read(std::span<char> buffer, store::Completion<std::size_t> done) override {
    // The offset never passes the size, so copy stays in range and gives 0 at the end: ten bytes
    // read through a buffer of four come as 4, 4, 2, 0.
    std::size_t count = bytes_.copy(buffer.data(), buffer.size(), offset_);
    offset_ += count;
    done(count);
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

// The bytes of an upload live in the upload itself until its commit moves them into the store.
class MemoryStore::MemoryUpload final : public store::Upload {
 public:
  // BeginUpload has already counted this upload. The store must outlive it, since the destructor
  // locks the store's mutex.
  explicit MemoryUpload(MemoryStore& store) : store_(store) {}
  ~MemoryUpload() override { Abandon(); }

  void Append(std::span<const char> piece, store::Completion<void> done) override {
    done(append(piece));
  }

  void Commit(const store::ItemTerms& terms, store::Completion<std::string> done) override {
    Result<std::string> id = commit(terms);
    // Abandoning first means the upload is off the in-flight count by the time `done` hears of the
    // failure.
    if (!id.ok()) Abandon();
    done(std::move(id));
  }

  void Abandon() override {
    std::lock_guard lock(store_.mutex_);
    bytes_.clear();
    // The count is lowered once per upload, however often this is called and also when the
    // destructor runs after a commit.
    if (finished_) return;
    finished_ = true;
    --store_.uploads_in_flight_;
  }

 private:
  Result<void> append(std::span<const char> piece) {
    std::lock_guard lock(store_.mutex_);
    if (finished_) return Error::Io("append to memory: the upload is over");
    if (store_.failure_ == Failure::kWrite) return Error::Io("write fake: No space left on device");
    // The exception passes through Append to its caller, so `done` is not called.
    if (store_.failure_ == Failure::kOutOfMemory) throw std::bad_alloc();
    bytes_.append(piece.data(), piece.size());
    return {};
  }

  Result<std::string> commit(const store::ItemTerms& terms) {
    if (!terms.Verifier.empty() && terms.Verifier.size() != kVerifierSize) {
      return Error::InvalidInput("the verifier is not a SHA-256 digest");
    }
    // Drawn before the lock below, because drawId may take the same mutex, which is not recursive.
    Result<std::string> id = drawId();
    if (!id.ok()) return id.error();
    std::lock_guard lock(store_.mutex_);
    if (finished_) return Error::Io("commit to memory: the upload is over");
    // A commit never replaces an item: an id in use fails it.
    if (!store_.items_.try_emplace(id.value(), Stored{std::move(bytes_), terms}).second) {
      return Error::Io("commit to memory: an item " + id.value() + " is there");
    }
    finished_ = true;
    --store_.uploads_in_flight_;
    return id;
  }

  Result<std::string> drawId() {
    if (store_.ids_ == Ids::kRandom) return store::NewItemId();
    std::lock_guard lock(store_.mutex_);
    std::string number = std::to_string(store_.next_id_++);
    std::string id = "00000000-0000-4000-8000-";
    // Pads the number to twelve digits: 41 gets ten zeros before it. This holds for numbers of up
    // to twelve digits.
    id.append(12 - number.size(), '0');
    id.append(number);
    return id;
  }

  MemoryStore& store_;
  std::string bytes_;
  bool finished_ = false;  // Committed or abandoned.
};

MemoryStore::MemoryStore(Ids ids) : ids_(ids) {}

void MemoryStore::Fail(Failure failure) {
  std::lock_guard lock(mutex_);
  failure_ = failure;
}

// Goes round the upload path: the set failure, the in-flight count and the verifier's length play
// no part.
void MemoryStore::Put(const std::string& id, std::string bytes, const store::ItemTerms& terms) {
  std::lock_guard lock(mutex_);
  items_[id] = {std::move(bytes), terms};
}

std::map<std::string, std::string> MemoryStore::Items() {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> items;
  // Expiry is not looked at, so an expired item is listed until a take or delete comes across it.
  for (const auto& [id, item] : items_) items.emplace(id, item.Bytes);
  return items;
}

std::optional<store::ItemTerms> MemoryStore::TermsOf(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto item = items_.find(id);
  if (item == items_.end()) return std::nullopt;
  return item->second.Terms;
}

int MemoryStore::UploadsInFlight() {
  std::lock_guard lock(mutex_);
  return uploads_in_flight_;
}

void MemoryStore::BeginUpload(store::Completion<std::unique_ptr<store::Upload>> done) {
  // Kept outside the block so that the mutex is free again when `done` is called.
  bool failing = false;
  {
    std::lock_guard lock(mutex_);
    failing = failure_ == Failure::kRandomSource;
    if (!failing) ++uploads_in_flight_;
  }
  if (failing) return done(Error::Internal("the random source failed"));
  done(std::unique_ptr<store::Upload>(std::make_unique<MemoryUpload>(*this)));
}

MemoryStore::Stored* MemoryStore::findLive(std::string_view id) {
  auto item = items_.find(id);
  if (item == items_.end()) return nullptr;
  const auto& expires = item->second.Terms.Expires;
  // An item whose expiry is exactly now is already gone.
  if (expires && *expires <= std::chrono::system_clock::now()) {
    items_.erase(item);
    return nullptr;
  }
  return &item->second;
}

Result<std::string> MemoryStore::takeBytes(std::string_view id, std::string_view proof) {
  std::lock_guard lock(mutex_);
  if (failure_ == Failure::kRandomSource) return Error::Internal("the random source failed");
  Stored* item = findLive(id);
  if (item == nullptr) return Error::NotFound("no such item");
  // Checked after the lookup, so a missing item is still reported as not found, and before the
  // proof, so a wrong proof gets the read error too.
  if (failure_ == Failure::kRead) return Error::Io("read fake: Input/output error");
  const std::string& verifier = item->Terms.Verifier;
  // An item without a verifier is handed out whatever the proof. A refused proof returns before
  // the erase and leaves the item in place.
  if (!verifier.empty()) {
    if (store::ProofMatch match = store::MatchProof(proof, verifier);
        match != store::ProofMatch::kWhole) {
      return store::ProofRefused(match, "the token does not match");
    }
  }
  // Lookup, move and erase happen under one lock, so of two concurrent takes only one gets the
  // bytes. `item` and `verifier` are dead after the erase.
  std::string bytes = std::move(item->Bytes);
  items_.erase(items_.find(id));
  return bytes;
}

void MemoryStore::Take(std::string_view id, std::string_view proof,
                       store::Completion<std::unique_ptr<store::TakenItem>> done) {
  Result<std::string> bytes = takeBytes(id, proof);
  if (!bytes.ok()) return done(bytes.error());
  done(std::unique_ptr<store::TakenItem>(std::make_unique<MemoryItem>(std::move(bytes).value())));
}

Result<void> MemoryStore::remove(std::string_view id, std::string_view proof) {
  std::lock_guard lock(mutex_);
  Stored* item = findLive(id);
  if (item == nullptr) return Error::NotFound("no such item");
  const std::string& verifier = item->Terms.Verifier;
  // Unlike a take, a delete needs a verifier to check against, so an item without one can only be
  // taken or expire.
  if (verifier.empty()) return Error::Forbidden("the item has no token to delete it with");
  if (store::ProofMatch match = store::MatchProof(proof, verifier);
      match != store::ProofMatch::kWhole) {
    return store::ProofRefused(match, "the token does not match");
  }
  items_.erase(items_.find(id));
  return {};
}

void MemoryStore::Delete(std::string_view id, std::string_view proof,
                         store::Completion<void> done) {
  done(remove(id, proof));
}

// Succeeds whatever failure is set.
void MemoryStore::Check(store::Completion<void> done) { done(Result<void>()); }

}  // namespace glimra
