#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "server/listen_address.hpp"
#include "store/redis_url.hpp"

namespace glimra::server {

constexpr std::int64_t kDefaultUploadBudget = std::int64_t{1} << 30;
constexpr std::int64_t kDefaultMinFreeSpace = std::int64_t{64} << 20;
// The most event loops a settings file may ask for.
constexpr std::int64_t kMaxThreads = 4096;

// The daemon's settings. Written once at start-up, read-only afterwards. Each field is a row of the
// settings table in config.cpp, which holds its key, its default, its checks and its description;
// the comments here say only what the daemon does with it.
//
// A record made here holds what a settings file that names no key gives: the three fields that a
// read file must supply itself (port, storage path, size cap) empty or 0, every other one its
// default. Tests and fuzzers build records this way and set what they need.
struct Config {
  std::string Port;              // TCP port as text, or a service name; empty: the system picks.
  std::string StoragePath;       // The storage directory.
  std::int64_t MaxFileSize = 0;  // Cap in bytes on one upload body; 0 or less refuses every one.
  // Items older than this are swept; always more than zero.
  std::chrono::nanoseconds Retention = std::chrono::hours(24);
  // The address to listen on; empty means all interfaces.
  std::string BindAddress;
  // Deadlines; zero or less means none.
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(30);  // A request's whole header.
  std::chrono::nanoseconds BodyTimeout = std::chrono::seconds(60);    // A body that moves nothing.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);   // A kept-alive connection.
  std::chrono::nanoseconds StopGrace = std::chrono::seconds(10);      // Requests left on SIGTERM.
  // Connections served at once; 0 means half of what the descriptor limit allows.
  std::int64_t MaxConnections = 0;
  // Event loops, each on a thread of its own; 0 means one for each CPU the process may use.
  std::int64_t Threads = 0;
  // Connections one source (an IPv4 address, an IPv6 /64) may hold at once; -1 means a quarter
  // of MaxConnections but at least 64, 0 means no share.
  std::int64_t MaxConnectionsPerAddress = -1;
  // Peer addresses that have no share, e.g. the load balancer in front.
  std::vector<std::string> TrustedAddresses = {};
  // A header in which a trusted peer forwards its client's address, e.g. "X-Forwarded-For": each
  // request over a trusted connection counts against the share of that address while it runs.
  // Empty means none.
  std::string ForwardedAddressHeader = {};
  // The header deadline while more than three quarters of the connections are in use; zero or
  // less means HeaderTimeout alone.
  std::chrono::nanoseconds HeaderTimeoutUnderPressure = std::chrono::seconds(5);
  // Bytes that uploads in progress may declare all together; 0 or less means no budget.
  std::int64_t UploadBudget = kDefaultUploadBudget;
  // New uploads are refused while the storage file system has less free; 0 or less means no floor.
  std::int64_t MinFreeSpace = kDefaultMinFreeSpace;
  // Bytes per second that a body must average after its first 10 seconds; 0 means no minimum.
  std::int64_t MinBodyRate = 1024;
  // Where the listener for /healthz and /metrics listens; none when not set.
  std::optional<AdminEndpoint> Admin = {};
  // Make each item durable (fsync of the file and its directory) before the 200.
  bool Sync = false;
  // Serve the page that sends and opens drops in a browser at "/", and its limits.
  bool Web = false;
  // Where items are kept: none means the storage directory, a Redis URL means Redis.
  std::optional<store::RedisUrl> Store = {};
  // What every Redis key begins with.
  std::string StorePrefix = "glimra:";
  // How often the sweep of the storage directory runs; always more than zero.
  std::chrono::nanoseconds SweepInterval = std::chrono::hours(1);
  // PEM files of the certificate chain and its private key: when set (both are, or neither),
  // the listener speaks https only.
  std::string TlsCertificate = {};
  std::string TlsPrivateKey = {};
  // With https: the port, as text like Port, of a plain-HTTP listener on BindAddress that sends
  // every request to https. Empty means none.
  std::string HttpRedirectPort = {};
};

// One row of the settings table, as the man page and the README describe it.
struct SettingDescription {
  std::string_view Key;          // The JSON key, in lower case.
  std::string_view Type;  // "string", "integer", "boolean", "duration" or "list of addresses".
  std::string_view Default;      // The default as it is written in a settings file, e.g. "\"24h\"".
  std::string_view Description;  // One line: what the setting does and which values it takes.
};

// Every setting the daemon reads, in the order of the table.
std::span<const SettingDescription> SettingDescriptions();

// The settings used when no settings file can be read: every setting's default.
Config DefaultConfig();

// Decodes the settings file `json`; `source` names it in the messages. Keys match without regard to
// letter case, and of two that differ only in case the later wins. A key the file lacks keeps its
// value in Config{} (so "port", "storage_path" and "max_file_size" are empty or 0, unlike in
// DefaultConfig). A key that is no setting is added to `unknown_keys` as written and otherwise
// ignored. Fails with kInvalidInput when the document is not one JSON object, when a value has the
// wrong JSON type or is out of range, or when a duration does not parse; the message is one line,
// "SOURCE: \"KEY\": expected WHAT, found VALUE", ready for the fatal log line. Fails too when only
// one of "tls_certificate" and "tls_private_key" is set, naming both, and when
// "http_redirect_port" is set without them.
Result<Config> DecodeConfig(std::string_view json, std::string_view source,
                            std::vector<std::string>* unknown_keys = nullptr);

// Reads the settings file at `path`. When it cannot be read, logs "Config file not found, using
// defaults." and takes the defaults as a whole; a file that is read is decoded as DecodeConfig
// says, with one log line for each key that is no setting. Fails as DecodeConfig does.
Result<Config> LoadConfig(const std::string& path);

}  // namespace glimra::server
