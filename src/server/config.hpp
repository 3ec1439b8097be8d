#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glimra::server {

// The daemon's settings. Written once at start-up, read-only afterwards.
struct Config {
  std::string Port;              // "port": TCP port as text, or a service name.
  std::string StoragePath;       // "storage_path": the storage directory.
  std::int64_t MaxFileSize = 0;  // "max_file_size": cap in bytes on one upload body.
  std::string Retention;         // "retention": duration text; items older than it are swept.
  // "bind_address": the address to listen on; empty means all interfaces.
  std::string BindAddress;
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
