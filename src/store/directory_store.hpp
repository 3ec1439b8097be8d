#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

struct stat;

namespace glimra::store {

class Sweeper;

// The items as files of one directory, each named by its id, readable by the daemon's user only.
// Uploads are written under a random private name that is never in item-id form and moved to
// their id when complete, never over an existing file, a piece's worth of bytes at a time (see
// directory_upload.hpp); a take opens the item and unlinks it before a single byte is sent, and
// the unlink is the step that makes it exclusive. A small item is read whole as it is opened and
// handed out from memory (see kSmallItemFileSize in item_file.hpp). An item's
// terms travel in its own file, as a trailer after its body (see item_trailer.hpp), so that they
// appear with it in its rename and vanish with it in its unlink; a file without one, left by an
// earlier version, is all body and has no terms. Every operation completes before it returns.
// Safe to share between threads and between processes that use the same directory, whatever
// their process ids, namespaces or hosts.
class DirectoryStore final : public Store {
 public:
  // What a store does beyond keeping items.
  struct Options {
    // Make each item durable before it is reported stored: fsync the file before its rename and
    // the directory after it.
    bool Sync = false;
    // Refuse new uploads (kUnavailable) while the file system has fewer bytes free than this.
    std::uint64_t MinFreeSpace = 0;
  };

  // `directory` may be empty, meaning the working directory. Counts the items there (see
  // CountItems); nothing is changed until used.
  explicit DirectoryStore(std::string directory);
  DirectoryStore(std::string directory, Options options);
  // Stops the sweep, waiting for one in progress.
  ~DirectoryStore() override;

  // Creates the directory when it does not exist: 0700, so that other local users can neither
  // list ids nor open items, with any missing parents 0755 (both before the umask), and counts
  // it empty. An existing directory keeps its mode; when others can list it, says so in one log
  // line. A failure is not reported here: it shows as failing uploads. Call before serving.
  void CreateDirectory() const;

  // An upload's Commit also fails with kInvalidInput, leaving nothing, when the terms' verifier
  // is neither empty nor 32 bytes long.
  void BeginUpload(Completion<std::unique_ptr<Upload>> done) override;

  // Reads the item's terms before it unlinks anything: an expired item is unlinked and not found,
  // one whose verifier `proof` does not match is left in place (kForbidden, or
  // kForbiddenHalfMatch). An item whose file ends in a trailer that makes no sense fails with kIo
  // and stays.
  void Take(std::string_view id, std::string_view proof,
            Completion<std::unique_ptr<TakenItem>> done) override;

  // Checks as a take does, then unlinks the item; the unlink makes it exclusive with takes.
  void Delete(std::string_view id, std::string_view proof, Completion<void> done) override;

  // Removes what the daemon made and nobody took: regular files named in item-id form, and the
  // private files of uploads, takes and checks that a stopped daemon left behind, when their
  // modification time lies more than `ttl` before `now`; and items whose own expiry has come by
  // `now`. Visits them in order of name and logs "Expired and removed: NAME" (control characters
  // escaped) for each one actually removed. Never follows or removes a link, a directory or
  // anything else an operator keeps here. Does nothing when the directory cannot be listed.
  void Sweep(std::chrono::nanoseconds ttl, std::chrono::system_clock::time_point now);

  // Sweeps on a thread of its own with `ttl` at the time of each sweep, every `interval` (more
  // than zero), the first one interval from now, until StopSweeping or the store's end. Starting
  // again first stops the sweep that runs. Start and stop are not to be called concurrently.
  void StartSweeping(std::chrono::nanoseconds ttl, std::chrono::nanoseconds interval);
  // Stops the sweep, waiting for one in progress; nothing when none runs.
  void StopSweeping();

  // Succeeds when the directory is there, a file can be made in it (a private file is created
  // and removed again) and the file system has the free space uploads need. Fails with
  // kUnavailable and the reason otherwise.
  void Check(Completion<void> done) override;

  // The number of items in the directory now (entries in item-id form), or nothing when it cannot
  // be listed. The directory is listed once, when the store opens (or when CreateDirectory makes
  // it, or the directory is back after it could not be opened); from then on this store's commits
  // add to the count and its takes, deletes and removals of expired items subtract, so a read
  // costs one open of the directory, not a listing. Entries made or removed by hand or by another
  // process on the same directory after that are not seen (the count never shows less than 0).
  std::optional<std::int64_t> CountItems() const;

  // How many files the sweeps of this store have removed.
  std::uint64_t SweepRemovals() const { return swept_.load(std::memory_order_relaxed); }

  // The item count and the sweep's removals, as CountItems and SweepRemovals give them.
  std::optional<StoreFigures> Figures() const override;

  // The path of an entry of the directory.
  std::string PathOf(std::string_view name) const;

 private:
  // Whether the file system has room for another upload; asks statvfs at most once a second.
  bool hasRoom();
  // Makes the directory's entries durable; the error's message names the failed step.
  Result<void> syncDirectory() const;
  // Sets the item count from a listing of the directory, or marks it uncounted when the
  // directory cannot be listed.
  void count() const;
  // Takes one item off the count when `unlinked` removed it; gives `unlinked` back.
  Result<void> counted(Result<void> unlinked);
  // The answer for an item found past its expiry: it is removed, and was never there. Should the
  // unlink fail, the item is still not handed out, and a later sweep or take tries again.
  Error removeExpired(const std::string& path, const struct stat& opened);

  friend class DirectoryUpload;

  std::string directory_;
  Options options_;
  std::atomic<std::int64_t> room_checked_at_{-1};  // Seconds on the steady clock, -1 at first.
  std::atomic<bool> room_{true};
  std::atomic<std::uint64_t> swept_{0};
  mutable std::atomic<std::int64_t> items_{0};  // Meaningful while counted_.
  mutable std::atomic<bool> counted_{false};
  std::unique_ptr<Sweeper> sweeper_;  // Set while the sweep runs.
};

}  // namespace glimra::store
