#pragma once

#include <chrono>
#include <memory>

#include "store/store.hpp"

namespace glimra::server {

// Starts the sweep loop on a thread of its own: forever, sleep `interval` (more than zero), then
// sweep `store` with `ttl`. The loop ends with the process and keeps `store` alive as long.
void StartSweepLoop(std::shared_ptr<store::Store> store, std::chrono::nanoseconds ttl,
                    std::chrono::nanoseconds interval);

}  // namespace glimra::server
