#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace glimra::store {

// Runs a sweep on a thread of its own: sleeps `interval` (more than zero), sweeps, and again,
// until it is destroyed. Destroying it wakes the thread and waits for a sweep in progress to
// end. Not copyable.
class Sweeper {
 public:
  Sweeper(std::function<void()> sweep, std::chrono::nanoseconds interval);
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  ~Sweeper();

 private:
  void run();

  std::function<void()> sweep_;
  std::chrono::nanoseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // Guarded by mutex_.
  std::thread thread_;     // Last, so that it starts once the rest is set.
};

}  // namespace glimra::store
