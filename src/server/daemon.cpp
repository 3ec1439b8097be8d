/*
 * Brings the service up from a settings file and holds it until serving ends. Start loads the
 * settings, logs what they disable, makes the store, prints the banner, then opens the optional
 * admin server and last the HTTP server, whose Run blocks. The first step that reports an error
 * ends the sequence, and its error goes to the caller. One store and one metrics object, both
 * owned by Start's frame, serve both servers.
 */
#include "server/daemon.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/log.hpp"
#include "server/admin_server.hpp"
#include "server/config.hpp"
#include "server/http_server.hpp"
#include "server/metrics.hpp"
#include "store/directory_store.hpp"
#include "store/redis_store.hpp"
#include "store/redis_url.hpp"

namespace glimra::server {

std::string BannerLine(const Config& config) {
  std::string line = "Glimra Daemon listening on " +
                     std::string(config.TlsCertificate.empty() ? "" : "https://") +
                     ListenAddress(config) +
                     " (Storage: " + config.StoragePath +
                     ", MaxSize: " + std::to_string(config.MaxFileSize) + " bytes";
  if (config.Store) line += ", Store: " + store::ShownUrl(*config.Store);
  return line + ")\n";
}

void LogSettingsThatDisable(const Config& config) {
  if (config.MaxFileSize <= 0) {
    LogLine("max_file_size is " + std::to_string(config.MaxFileSize) +
            ": every upload that is not empty is refused.");
  }
  if (config.StoragePath.empty() && !config.Store) {
    LogLine("storage_path is empty: items are kept in the working directory and never swept.");
  }
}

// A retention with a fraction of a millisecond is rounded up for Redis, so 1.5 ms becomes 2 ms,
// and the result is held to at least 1 ms. The replica wait is zero unless Sync is set and the URL
// names cluster seeds.
Result<std::shared_ptr<store::Store>> OpenStore(const Config& config) {
  if (!config.Store) {
    // A negative MinFreeSpace becomes 0 before the cast; cast directly, -1 would turn into the
    // largest unsigned value and demand more free space than any disk has.
    auto directory = std::make_shared<store::DirectoryStore>(
        config.StoragePath,
        store::DirectoryStore::Options{.Sync = config.Sync,
                                       .MinFreeSpace = static_cast<std::uint64_t>(
                                           std::max<std::int64_t>(config.MinFreeSpace, 0))});
    directory->CreateDirectory();
    directory->StartSweeping(config.Retention, config.SweepInterval);
    return std::shared_ptr<store::Store>(std::move(directory));
  }
  // Redis expires the items by itself: there is no sweep to start.
  return std::shared_ptr<store::Store>(
      std::make_shared<store::RedisStore>(store::RedisStore::Options{
          .Url = *config.Store,
          .Prefix = config.StorePrefix,
          .Retention = std::max(std::chrono::ceil<std::chrono::milliseconds>(config.Retention),
                                std::chrono::milliseconds(1)),
          // On a Cluster, "sync" waits until a replica has each item (a second at most).
          .ReplicaWait = config.Sync && !config.Store->ClusterSeeds.empty()
                             ? std::chrono::milliseconds(1000)
                             : std::chrono::milliseconds(0),
      }));
}

Result<void> Start(const std::string& config_path) {
  Result<Config> loaded = LoadConfig(config_path);
  if (!loaded.ok()) return loaded.error();
  const Config config = std::move(loaded).value();
  LogSettingsThatDisable(config);
  Result<std::shared_ptr<store::Store>> store = OpenStore(config);
  if (!store.ok()) return store.error();

  // The banner comes before the socket is opened, so it is printed even when listening fails.
  std::string banner = BannerLine(config);
  (void)std::fwrite(banner.data(), 1, banner.size(), stdout);
  (void)std::fflush(stdout);

  // Declared before both servers and after the store: locals are destroyed in reverse order, so
  // store and metrics outlive the servers that were given them.
  Metrics metrics;
  std::unique_ptr<AdminServer> admin;
  if (config.Admin) {
    // The directory keeps a count of its items; Redis keeps none.
    const store::Store& kept = *store.value();
    // The callback holds a reference into the store that `store` owns, and reports default figures
    // when the store gives none.
    admin = std::make_unique<AdminServer>(*config.Admin, *store.value(), metrics, [&kept] {
      return kept.Figures().value_or(Metrics::StoreFigures{});
    });
    if (Result<void> opened = admin->Open(); !opened.ok()) return opened;
    admin->Start();
    LogLine("Health and metrics on " + ShownAddress(config.Admin->Host, std::to_string(config.Admin->Port)) + " (/healthz, /metrics)");
  }
  HttpServer server(config, *store.value(), metrics);
  // The redirect line below asks for the port only after Open has succeeded.
  if (Result<void> opened = server.Open(); !opened.ok()) return opened;
  if (!config.HttpRedirectPort.empty()) {
    LogLine("Redirects to https on " + RedirectAddress(config) + " (308 to port " +
            std::to_string(server.Port()) + ")");
  }
  server.Run();
  return {};
}

}  // namespace glimra::server
