#include "server/sweep.hpp"

#include <thread>

namespace glimra::server {

void StartSweepLoop(std::shared_ptr<store::Store> store, std::chrono::nanoseconds ttl) {
  std::thread([store = std::move(store), ttl] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      store->Sweep(ttl, std::chrono::system_clock::now());
    }
  }).detach();
}

}  // namespace glimra::server
