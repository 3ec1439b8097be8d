#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/process.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra {

// A Redis Cluster of the test's own on free loopback ports: three masters, each with a replica,
// made by redis-cli --cluster create, nothing saved, each node's files in a temporary directory.
// Ready once every node says cluster_state:ok and every master's replica is online. Every node is killed by its pid when the object
// goes out of scope.
class TestRedisCluster {
 public:
  // `node_timeout`: how long a node may be unreachable before the others count it failed and a
  // replica takes its place.
  explicit TestRedisCluster(std::chrono::milliseconds node_timeout = std::chrono::seconds(2));
  TestRedisCluster(const TestRedisCluster&) = delete;
  TestRedisCluster& operator=(const TestRedisCluster&) = delete;
  ~TestRedisCluster();

  // Whether the cluster came up; when not, Reason() says why, for the skip or the failure.
  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }
  // Whether it could not even be tried, since redis-server or redis-cli is missing: a reason to
  // skip the tests rather than fail them.
  bool Skipped() const { return skipped_; }

  // "redis+cluster://127.0.0.1:PORT" with `port` as its only seed, or with every node when 0.
  std::string Url(int port = 0) const;
  // Every node's port, masters and replicas.
  const std::vector<int>& Ports() const { return ports_; }
  // The ports of the masters that own slots now, as the first node that answers sees them.
  std::vector<int> MasterPorts() const;
  // The port of the master that owns `slot` now.
  int OwnerOf(int slot) const;

  // The keys that match `pattern` on all the masters, sorted.
  std::vector<std::string> Keys(const std::string& pattern) const;
  // Each master's port with how many of its keys match `pattern`.
  std::vector<std::pair<int, std::size_t>> KeysPerMaster(const std::string& pattern) const;

  // Kills the node on `port` with SIGKILL and reaps it.
  void Kill(int port);
  // Waits until every node still running says cluster_state:ok, for at most `timeout`.
  bool WaitUntilOk(std::chrono::milliseconds timeout) const;

 private:
  bool start(std::chrono::milliseconds node_timeout);

  // The masters that own slots, as the first node that answers sees them, by port.
  struct Master {
    int Port = 0;
    std::vector<std::pair<int, int>> Slots;  // First and last of each range.
  };
  std::vector<Master> masters() const;

  TempDir directory_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<BackgroundProcess>> nodes_;  // Null once killed.
  bool ready_ = false;
  bool skipped_ = false;
  std::string reason_;
};

// A cluster shared by the tests of one test program, started the first time it is asked for
// and ended when the program exits.
TestRedisCluster& SharedRedisCluster();

}  // namespace glimra
