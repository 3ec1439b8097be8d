#include "server/daemon.hpp"

#include <cinttypes>
#include <cstdio>

#include "server/config.hpp"
#include "server/duration.hpp"
#include "server/http_server.hpp"
#include "server/item_store.hpp"
#include "server/sweep.hpp"

namespace glimra::server {

Result<void> Start(const std::string& config_path) {
  const Config config = LoadConfig(config_path);

  // An invalid or empty retention counts as zero.
  Result<std::chrono::nanoseconds> retention = ParseDuration(config.Retention);
  StartSweepLoop(config.StoragePath, retention.ok() ? retention.value() : std::chrono::nanoseconds(0));

  // The banner comes before the socket is opened, so it is printed even when listening fails.
  std::printf("Glimra Daemon listening on %s (Storage: %s, MaxSize: %" PRId64 " bytes)\n",
              ListenAddress(config).c_str(), config.StoragePath.c_str(), config.MaxFileSize);
  std::fflush(stdout);

  const ItemStore store(config.StoragePath);
  return Serve(config, store);
}

}  // namespace glimra::server
