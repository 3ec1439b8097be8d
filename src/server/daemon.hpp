#pragma once

#include <string>

#include "common/result.hpp"
#include "server/config.hpp"

namespace glimra::server {

// The line the daemon announces itself with, e.g. "Glimra Daemon listening on :8080 (Storage:
// ./uploads, MaxSize: 10485760 bytes)" and a newline.
std::string BannerLine(const Config& config);

// Runs the drop daemon with the settings file at `config_path`: loads the settings, starts the
// expiry sweep, prints the banner and serves HTTP until the process is killed. Returns only when
// serving cannot start or stops; the error's message is the text to log before exiting with 1.
Result<void> Start(const std::string& config_path);

}  // namespace glimra::server
