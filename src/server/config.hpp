#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glimra::server {

constexpr std::int64_t kDefaultUploadBudget = std::int64_t{1} << 30;
constexpr std::int64_t kDefaultMinFreeSpace = std::int64_t{64} << 20;

// The daemon's settings. Written once at start-up, read-only afterwards.
struct Config {
  std::string Port;              // "port": TCP port as text, or a service name.
  std::string StoragePath;       // "storage_path": the storage directory.
  std::int64_t MaxFileSize = 0;  // "max_file_size": cap in bytes on one upload body.
  std::string Retention;         // "retention": duration text; items older than it are swept.
  // "bind_address": the address to listen on; empty means all interfaces.
  std::string BindAddress;
  // Deadlines, as duration text; empty means the default, zero or less means none.
  std::string HeaderTimeout = {};  // "header_timeout": a request's whole header within this (30s).
  std::string BodyTimeout =
      {};  // "body_timeout": a body or a reply that moves nothing this long (60s).
  std::string IdleTimeout = {};  // "idle_timeout": a kept-alive connection with no request (120s).
  std::string StopGrace = {};    // "stop_grace": how long requests may finish on SIGTERM (10s).
  // "max_connections": connections served at once; 0 means half of what the descriptor limit
  // allows. Past it a new connection is answered 503 and closed.
  std::int64_t MaxConnections = 0;
  // "upload_budget": bytes that uploads in progress may declare (or, chunked, the cap) all
  // together; past it a new upload is answered 503 before its body is read. Absent means 1 GiB,
  // 0 or less means no budget.
  std::int64_t UploadBudget = kDefaultUploadBudget;
  // "min_free_space": new uploads are answered 503 while the storage file system has fewer bytes
  // free than this. Absent means 64 MiB, 0 or less means no floor.
  std::int64_t MinFreeSpace = kDefaultMinFreeSpace;
  // "admin_address": "HOST:PORT" of the listener for /healthz and /metrics; empty means none.
  std::string AdminAddress = {};
  // "sync": make each item durable (fsync of the file and its directory) before the 200.
  bool Sync = false;
  // "web": serve the page that sends and opens drops in a browser at "/". Off unless true.
  bool Web = false;
  // "store": where items are kept. Empty means the storage directory; a "redis://" or "unix://"
  // URL means Redis.
  std::string Store = {};
  // "store_prefix": what every Redis key begins with, so that several services can share one
  // Redis. Absent means "glimra:".
  std::string StorePrefix = "glimra:";
};

// The settings used when no settings file can be read.
Config DefaultConfig();

// Decodes settings JSON. Keys match without regard to letter case and unknown keys are ignored; a
// value of the wrong type leaves only its own field empty or zero, and a document that is not a
// JSON object leaves every field empty or zero. Never fails.
Config DecodeConfig(std::string_view json);

// Reads the settings file at `path`. When it cannot be read, logs "Config file not found, using
// defaults." and takes the defaults as a whole; a file that is read supplies every field by itself.
Config LoadConfig(const std::string& path);

}  // namespace glimra::server
