#pragma once

#include <chrono>
#include <string>

namespace glimra::server {

// Removes every entry of `directory` whose modification time lies more than `ttl` before `now`,
// in order of name, and logs "Expired and removed: NAME" for each (also when the removal fails).
// Symbolic links are aged and removed as links. Does nothing when the directory cannot be listed.
void cleanupExpiredFiles(
    const std::string& directory, std::chrono::nanoseconds ttl,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Starts the sweep loop on a thread of its own: forever, sleep one hour, then sweep `directory`
// with `ttl`. The loop ends with the process.
void StartSweepLoop(std::string directory, std::chrono::nanoseconds ttl);

}  // namespace glimra::server
