#include "server/config.hpp"

#include <strings.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <system_error>

#include "common/file.hpp"
#include "common/log.hpp"

namespace glimra::server {
namespace {

bool keyMatches(std::string_view key, std::string_view name) {
  return key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// Sets `field` from a JSON string; any other kind of value empties it.
void takeText(const boost::json::value& value, std::string& field) {
  field = value.is_string() ? std::string(value.get_string()) : std::string();
}

}  // namespace

Config DefaultConfig() {
  return Config{.Port = "8080",
                .StoragePath = "./uploads",
                .MaxFileSize = 10485760,
                .Retention = "24h",
                .BindAddress = "",
                .HeaderTimeout = "30s",
                .BodyTimeout = "60s",
                .IdleTimeout = "120s",
                .StopGrace = "10s"};
}

Config DecodeConfig(std::string_view json) {
  Config config;
  std::error_code error;
  boost::json::value document = boost::json::parse(json, error);
  if (error || !document.is_object()) return config;
  // Members are visited in document order, so of two keys that differ only in case the later wins.
  for (const auto& member : document.get_object()) {
    std::string_view key = member.key();
    const boost::json::value& value = member.value();
    if (keyMatches(key, "port")) {
      takeText(value, config.Port);
    } else if (keyMatches(key, "storage_path")) {
      takeText(value, config.StoragePath);
    } else if (keyMatches(key, "retention")) {
      takeText(value, config.Retention);
    } else if (keyMatches(key, "bind_address")) {
      takeText(value, config.BindAddress);
    } else if (keyMatches(key, "header_timeout")) {
      takeText(value, config.HeaderTimeout);
    } else if (keyMatches(key, "body_timeout")) {
      takeText(value, config.BodyTimeout);
    } else if (keyMatches(key, "idle_timeout")) {
      takeText(value, config.IdleTimeout);
    } else if (keyMatches(key, "admin_address")) {
      takeText(value, config.AdminAddress);
    } else if (keyMatches(key, "stop_grace")) {
      takeText(value, config.StopGrace);
    } else if (keyMatches(key, "max_file_size")) {
      config.MaxFileSize = value.is_int64() ? value.get_int64() : 0;
    } else if (keyMatches(key, "max_connections")) {
      config.MaxConnections = value.is_int64() ? value.get_int64() : 0;
    } else if (keyMatches(key, "upload_budget")) {
      config.UploadBudget = value.is_int64() ? value.get_int64() : kDefaultUploadBudget;
    } else if (keyMatches(key, "min_free_space")) {
      config.MinFreeSpace = value.is_int64() ? value.get_int64() : kDefaultMinFreeSpace;
    } else if (keyMatches(key, "store")) {
      takeText(value, config.Store);
    } else if (keyMatches(key, "store_prefix")) {
      takeText(value, config.StorePrefix);
    } else if (keyMatches(key, "sync")) {
      config.Sync = value.is_bool() && value.get_bool();
    } else if (keyMatches(key, "web")) {
      config.Web = value.is_bool() && value.get_bool();
    }
  }
  return config;
}

Config LoadConfig(const std::string& path) {
  Result<std::string> contents = ReadFile(path);
  Config config;
  if (!contents.ok()) {
    LogLine("Config file not found, using defaults.");
    config = DefaultConfig();
  } else {
    config = DecodeConfig(contents.value());
  }

  return config;
}

}  // namespace glimra::server
