#include "server/guess_throttle.hpp"

#include <algorithm>

namespace glimra::server {
namespace {

// The seconds from `now` to `until`, rounded up.
std::chrono::seconds secondsUntil(GuessThrottle::Clock::time_point until,
                                  GuessThrottle::Clock::time_point now) {
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

}  // namespace

std::chrono::seconds GuessThrottle::LockAfter(int misses) {
  if (misses <= kFreeMisses) return std::chrono::seconds::zero();
  // Doubling from the first lock reaches the longest within a few misses; counting on past that
  // would only overflow.
  const int doublings = std::min(misses - kFreeMisses - 1, 16);
  return std::min<std::chrono::seconds>(kLongestLock, kFirstLock * (std::int64_t{1} << doublings));
}

bool GuessThrottle::stale(const Record& record, Clock::time_point now) {
  return now >= record.LockedUntil && now - record.LastMiss >= kForgetAfter;
}

void GuessThrottle::erase(RecordTable::iterator record) {
  order_.erase(record->second.Place);
  records_.erase(record);
}

void GuessThrottle::forgetStale(Clock::time_point now) {
  while (!order_.empty()) {
    auto oldest = records_.find(*order_.front());
    if (!stale(oldest->second, now)) return;
    erase(oldest);
  }
}

std::optional<std::chrono::seconds> GuessThrottle::LockedFor(std::string_view id,
                                                             Clock::time_point now) {
  std::lock_guard held(mutex_);
  auto record = records_.find(std::string(id));
  if (record == records_.end() || now >= record->second.LockedUntil) return std::nullopt;
  return secondsUntil(record->second.LockedUntil, now);
}

std::optional<std::chrono::seconds> GuessThrottle::CountMiss(std::string_view id,
                                                             Clock::time_point now) {
  std::lock_guard held(mutex_);
  forgetStale(now);
  auto record = records_.find(std::string(id));
  if (record != records_.end() && stale(record->second, now)) {
    erase(record);
    record = records_.end();
  }
  if (record == records_.end()) {
    if (capacity_ == 0) return std::nullopt;
    if (records_.size() >= capacity_) erase(records_.find(*order_.front()));
    record = records_.emplace(std::string(id), Record{}).first;
    record->second.Place = order_.insert(order_.end(), &record->first);
  } else {
    // The last miss moves the record to the end of the order.
    order_.splice(order_.end(), order_, record->second.Place);
  }
  Record& counted = record->second;
  // Past the longest lock, a higher count changes nothing; it stops before it could overflow.
  if (counted.Misses < kFreeMisses + 64) ++counted.Misses;
  counted.LastMiss = now;
  const std::chrono::seconds locked = LockAfter(counted.Misses);
  if (locked == std::chrono::seconds::zero()) return std::nullopt;
  counted.LockedUntil = now + locked;
  return locked;
}

void GuessThrottle::Forget(std::string_view id) {
  std::lock_guard held(mutex_);
  auto record = records_.find(std::string(id));
  if (record != records_.end()) erase(record);
}

std::size_t GuessThrottle::Records() {
  std::lock_guard held(mutex_);
  return records_.size();
}

}  // namespace glimra::server
