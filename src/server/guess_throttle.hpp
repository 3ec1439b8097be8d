#pragma once

// The guess throttle: how the daemon slows down someone who holds an item's key and guesses at the
// second secret a take or a delete of it asks for.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace glimra::server {

// The misses of takes and deletes, by item id, whose proof matched an item's verifier in its
// first half only (the store's kForbiddenHalfMatch): only someone who holds the key can make
// those, so a guesser who knows just the id can neither slow nor lock out anyone. The first
// kFreeMisses misses of an item cost nothing; each later one locks the item for
// min(kLongestLock, kFirstLock * 2^(misses - kFreeMisses - 1)): 5, 10, 20, 40, 60, 60 ... seconds.
// A success forgets the item. A record whose lock has ended and whose last miss lies kForgetAfter
// back is forgotten, and the item's count starts again. At most `capacity` records are kept: a
// miss of a new item when all are in use first drops the record whose last miss is the oldest.
//
// Kept in the daemon's memory, one for all its event loops: every operation is safe to call from
// any thread. The caller passes the time of a steady clock in, so that the schedule can be shown
// without waiting for it.
class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeMisses = 3;
  static constexpr std::chrono::seconds kFirstLock{5};
  static constexpr std::chrono::seconds kLongestLock{60};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr std::size_t kCapacity = 65536;

  explicit GuessThrottle(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  GuessThrottle(const GuessThrottle&) = delete;
  GuessThrottle& operator=(const GuessThrottle&) = delete;

  // How long item `id` stays locked after `now`, in whole seconds rounded up (at least 1), or
  // nothing when it is not locked.
  std::optional<std::chrono::seconds> LockedFor(std::string_view id, Clock::time_point now);

  // Counts a miss of item `id` at `now` and gives the lock it brings, as LockedFor would say it,
  // or nothing when the miss was free.
  std::optional<std::chrono::seconds> CountMiss(std::string_view id, Clock::time_point now);

  // Forgets item `id`, after a take or a delete of it that succeeded.
  void Forget(std::string_view id);

  // How many records are kept now.
  std::size_t Records();

  // How long the `misses`-th miss of an item locks it; zero for the free ones.
  static std::chrono::seconds LockAfter(int misses);

 private:
  struct Record {
    int Misses = 0;
    Clock::time_point LastMiss;
    Clock::time_point LockedUntil;
    // The record's place in order_.
    std::list<const std::string*>::iterator Place;
  };
  using RecordTable = std::unordered_map<std::string, Record>;

  // Whether `record` is to be forgotten at `now`.
  static bool stale(const Record& record, Clock::time_point now);
  // Drops the records whose last miss is the oldest as long as they are stale.
  void forgetStale(Clock::time_point now);
  void erase(RecordTable::iterator record);

  const std::size_t capacity_;
  std::mutex mutex_;
  RecordTable records_;
  // The ids of the records (their keys in records_), the one whose last miss is the oldest first.
  std::list<const std::string*> order_;
};

}  // namespace glimra::server
