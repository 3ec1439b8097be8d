#include "server/daemon.hpp"

#include <cstdio>
#include <memory>

#include "server/config.hpp"
#include "server/duration.hpp"
#include "server/http_server.hpp"
#include "server/sweep.hpp"
#include "store/directory_store.hpp"

namespace glimra::server {

std::string BannerLine(const Config& config) {
  return "Glimra Daemon listening on " + ListenAddress(config) +
         " (Storage: " + config.StoragePath + ", MaxSize: " + std::to_string(config.MaxFileSize) +
         " bytes)\n";
}

Result<void> Start(const std::string& config_path) {
  const Config config = LoadConfig(config_path);
  auto store = std::make_shared<store::DirectoryStore>(config.StoragePath);
  store->CreateDirectory();

  // An invalid or empty retention counts as zero.
  Result<std::chrono::nanoseconds> retention = ParseDuration(config.Retention);
  StartSweepLoop(store, retention.ok() ? retention.value() : std::chrono::nanoseconds(0));

  // The banner comes before the socket is opened, so it is printed even when listening fails.
  std::string banner = BannerLine(config);
  (void)std::fwrite(banner.data(), 1, banner.size(), stdout);
  (void)std::fflush(stdout);

  return Serve(config, *store);
}

}  // namespace glimra::server
