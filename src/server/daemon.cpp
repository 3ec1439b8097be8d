#include "server/daemon.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/log.hpp"
#include "server/admin_server.hpp"
#include "server/config.hpp"
#include "server/duration.hpp"
#include "server/http_server.hpp"
#include "server/metrics.hpp"
#include "server/sweep.hpp"
#include "store/directory_store.hpp"

namespace glimra::server {

std::string BannerLine(const Config& config) {
  return "Glimra Daemon listening on " + ListenAddress(config) +
         " (Storage: " + config.StoragePath + ", MaxSize: " + std::to_string(config.MaxFileSize) +
         " bytes)\n";
}

std::chrono::nanoseconds RetentionFor(const std::string& retention) {
  Result<std::chrono::nanoseconds> parsed = ParseDuration(retention);
  if (parsed.ok()) return parsed.value();
  LogLine("Retention \"" + Printable(retention) + "\" is not a duration, using 24h.");
  return std::chrono::hours(24);
}

void LogSettingsThatDisable(const Config& config) {
  if (config.MaxFileSize <= 0) {
    LogLine("max_file_size is " + std::to_string(config.MaxFileSize) +
            ": every upload that is not empty is refused.");
  }
  if (config.StoragePath.empty()) {
    LogLine("storage_path is empty: items are kept in the working directory and never swept.");
  }
}

Result<void> Start(const std::string& config_path) {
  const Config config = LoadConfig(config_path);
  LogSettingsThatDisable(config);
  auto store = std::make_shared<store::DirectoryStore>(
      config.StoragePath,
      store::DirectoryStore::Options{.Sync = config.Sync,
                                     .MinFreeSpace = static_cast<std::uint64_t>(
                                         std::max<std::int64_t>(config.MinFreeSpace, 0))});
  store->CreateDirectory();

  StartSweepLoop(store, RetentionFor(config.Retention));

  // The banner comes before the socket is opened, so it is printed even when listening fails.
  std::string banner = BannerLine(config);
  (void)std::fwrite(banner.data(), 1, banner.size(), stdout);
  (void)std::fflush(stdout);

  Metrics metrics;
  std::unique_ptr<AdminServer> admin;
  if (!config.AdminAddress.empty()) {
    Result<AdminEndpoint> endpoint = ParseAdminAddress(config.AdminAddress);
    if (!endpoint.ok()) return endpoint.error();
    admin = std::make_unique<AdminServer>(endpoint.value(), *store, metrics, [store] {
      return Metrics::StoreFigures{store->CountItems(), store->SweepRemovals()};
    });
    if (Result<void> opened = admin->Open(); !opened.ok()) return opened;
    admin->Start();
    LogLine("Health and metrics on " + config.AdminAddress + " (/healthz, /metrics)");
  }
  return Serve(config, *store, metrics);
}

}  // namespace glimra::server
