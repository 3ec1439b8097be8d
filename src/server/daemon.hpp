#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"
#include "server/config.hpp"

namespace glimra::server {

// The line the daemon announces itself with, e.g. "Glimra Daemon listening on :8080 (Storage:
// ./uploads, MaxSize: 10485760 bytes)" and a newline.
std::string BannerLine(const Config& config);

// The retention the sweep uses for the settings text `retention`: the duration as written (zero and
// negative included), or 24 hours when the text is empty or is not a duration, which is then said
// in one log line. An unreadable retention must not mean zero, which would delete every item at
// the first sweep.
std::chrono::nanoseconds RetentionFor(const std::string& retention);

// Says in one log line each what the settings switch off: uploads, when `max_file_size` is 0 or
// less (every upload that is not empty is refused), and the storage directory with its sweep,
// when `storage_path` is empty (items are kept in the working directory and never swept).
void LogSettingsThatDisable(const Config& config);

// Runs the drop daemon with the settings file at `config_path`: loads the settings, starts the
// expiry sweep, prints the banner and serves HTTP until the process is killed. Returns only when
// serving cannot start or stops; the error's message is the text to log before exiting with 1.
Result<void> Start(const std::string& config_path);

}  // namespace glimra::server
