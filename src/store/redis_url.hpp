#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace glimra::store {

// Where one Redis server listens on TCP.
struct RedisAddress {
  std::string Host;  // A name or an address.
  int Port = 6379;

  bool operator==(const RedisAddress&) const = default;
};

// Where a Redis server, or a Redis Cluster, listens and how to sign in to it.
struct RedisUrl {
  std::string Host;        // A name or an address; empty for a Unix socket.
  int Port = 6379;         // TCP port; unused for a Unix socket.
  std::string SocketPath;  // The Unix socket's path; empty for TCP.
  int Database = 0;        // The database number selected after connecting.
  std::string User;        // Empty for the default user.
  std::string Password;    // Empty when no AUTH is sent. Never shown.
  // The nodes a Cluster is first asked for its slots, in the order written; empty for a single
  // server. Host and Port are then the first of them, and Database is 0.
  std::vector<RedisAddress> ClusterSeeds;

  bool operator==(const RedisUrl&) const = default;
};

// Parses "redis://[[user]:password@]host[:port][/database]" (an IPv6 address in brackets, the
// port 6379 and the database 0 when left out, user and password percent-decoded) or
// "unix://[[user]:password@]/path/to/socket[?db=database]" (user and password as for redis://)
// or "redis+cluster://[[user]:password@]host[:port][,host[:port]...]" (the seeds of a Cluster,
// user and password as for redis://, no database: a Cluster has only database 0).
// Fails with kInvalidInput and a message that names what is wrong but never repeats the password
// nor any other part of the URL.
Result<RedisUrl> ParseRedisUrl(std::string_view text);

// The URL as it may be shown in the banner and the log: without user and password, e.g.
// "redis://127.0.0.1:6379/0", "unix:///run/redis.sock" or, with database 3,
// "unix:///run/redis.sock?db=3" or "redis+cluster://10.0.0.5:7000,10.0.0.6:7000".
std::string ShownUrl(const RedisUrl& url);

// "host:port", with an IPv6 address in brackets.
std::string ShownAddress(const RedisAddress& address);

}  // namespace glimra::store
