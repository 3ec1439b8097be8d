#include "store/sweeper.hpp"

#include <algorithm>
#include <utility>

namespace glimra::store {

Sweeper::Sweeper(std::function<void()> sweep, std::chrono::nanoseconds interval)
    : sweep_(std::move(sweep)), interval_(interval), thread_([this] { run(); }) {}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Sweeper::run() {
  // Waited for a day at a time, so that an interval of centuries cannot overflow the clock.
  constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24);
  std::unique_lock lock(mutex_);
  while (true) {
    for (std::chrono::nanoseconds left = interval_; left > std::chrono::nanoseconds(0);
         left -= kLongestWait) {
      if (wake_.wait_for(lock, std::min(left, kLongestWait), [this] { return stopping_; })) {
        return;
      }
    }
    lock.unlock();
    sweep_();
    lock.lock();
  }
}

}  // namespace glimra::store
