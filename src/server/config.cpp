#include "server/config.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <system_error>

#include "common/file.hpp"
#include "server/log.hpp"

namespace glimra::server {
namespace {

bool keyMatches(std::string_view key, std::string_view name) {
  return key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// Sets `field` from a JSON string; any other kind of value empties it.
void takeText(const boost::json::value& value, std::string& field) {
  field = value.is_string() ? std::string(value.get_string()) : std::string();
}

// Creates `path` and its missing parents with mode 0755. Errors are ignored: a path that cannot be
// made shows up later as failing writes.
void makeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

}  // namespace

Config DefaultConfig() {
  return Config{.Port = "8080",
                .StoragePath = "./uploads",
                .MaxFileSize = 10485760,
                .Retention = "24h",
                .BindAddress = ""};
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
    } else if (keyMatches(key, "max_file_size")) {
      config.MaxFileSize = value.is_int64() ? value.get_int64() : 0;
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

  struct stat status {};
  if (!config.StoragePath.empty() && ::stat(config.StoragePath.c_str(), &status) != 0 &&
      errno == ENOENT) {
    makeDirectories(config.StoragePath);
  }
  return config;
}

}  // namespace glimra::server
