#include "server/daemon.hpp"

#include <cstdio>

#include "server/config.hpp"
#include "server/duration.hpp"
#include "server/http_server.hpp"
#include "server/item_store.hpp"
#include "server/sweep.hpp"

namespace glimra::server {

std::string BannerLine(const Config& config) {
  return "Glimra Daemon listening on " + ListenAddress(config) +
         " (Storage: " + config.StoragePath + ", MaxSize: " + std::to_string(config.MaxFileSize) +
         " bytes)\n";
}

Result<void> Start(const std::string& config_path) {
  const Config config = LoadConfig(config_path);

  // An invalid or empty retention counts as zero.
  Result<std::chrono::nanoseconds> retention = ParseDuration(config.Retention);
  StartSweepLoop(config.StoragePath,
                 retention.ok() ? retention.value() : std::chrono::nanoseconds(0));

  // The banner comes before the socket is opened, so it is printed even when listening fails.
  std::string banner = BannerLine(config);
  (void)std::fwrite(banner.data(), 1, banner.size(), stdout);
  (void)std::fflush(stdout);

  const ItemStore store(config.StoragePath);
  return Serve(config, store);
}

}  // namespace glimra::server
