#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "server/config.hpp"
#include "store/store.hpp"

namespace glimra::server {

// The line the daemon announces itself with, e.g. "Glimra Daemon listening on :8080 (Storage:
// ./uploads, MaxSize: 18643468 bytes)" and a newline; with Redis as the store, its URL without
// the password follows the size, as in "..., MaxSize: 18643468 bytes, Store:
// redis://10.0.0.5:6379/0)". With a certificate set, "https://" comes before the address, as in
// "Glimra Daemon listening on https://:8443 (...)".
std::string BannerLine(const Config& config);

// Says in one log line each what the settings switch off: uploads, when `max_file_size` is 0 or
// less (every upload that is not empty is refused), and the storage directory with its sweep,
// when `storage_path` is empty and no other store is set (items are kept in the working directory
// and never swept).
void LogSettingsThatDisable(const Config& config);

// Makes the store the settings ask for: the storage directory, made when missing, with its sweep
// started (every `SweepInterval`), when "store" is empty; Redis otherwise (its URL was checked by
// LoadConfig). Fails with the reason, ready for the fatal log line, when the store cannot be made.
// The retention is more than zero, as LoadConfig makes sure.
Result<std::shared_ptr<store::Store>> OpenStore(const Config& config);

// Runs the drop daemon with the settings file at `config_path`: loads the settings, starts the
// expiry sweep, prints the banner and serves HTTP until the process is killed. Returns only when
// the settings are faulty, or serving cannot start or stops; the error's message is the text to
// log before exiting with 1.
Result<void> Start(const std::string& config_path);

}  // namespace glimra::server
