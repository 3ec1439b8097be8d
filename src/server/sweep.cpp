/*
 * Sweeps a store again and again from a detached thread.
 */
#include "server/sweep.hpp"

#include <thread>

namespace glimra::server {

void StartSweepLoop(std::shared_ptr<store::Store> store, std::chrono::nanoseconds ttl,
                    std::chrono::nanoseconds interval) {
  std::thread([store = std::move(store), ttl, interval] {
    while (true) {
      // Sleeping first puts the first sweep one interval after the start.
      std::this_thread::sleep_for(interval);
      store->Sweep(ttl, std::chrono::system_clock::now());
    }
  }).detach();
}

}  // namespace glimra::server
