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
// Ready once every node says cluster_state:ok and every master's replica is online. Every node is
// killed by its pid when the object goes out of scope.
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
  // Every slot the master on `port` owns now, in order.
  std::vector<int> SlotsOf(int port) const;

  // The keys that match `pattern` on all the masters, sorted.
  std::vector<std::string> Keys(const std::string& pattern) const;
  // Each master's port with how many of its keys match `pattern`.
  std::vector<std::pair<int, std::size_t>> KeysPerMaster(const std::string& pattern) const;

  // The port of a replica of the master on `port`, or 0 when it has none online.
  int ReplicaOf(int port) const;

  // Kills the node on `port` with SIGKILL and reaps it.
  void Kill(int port);
  // Stops the node on `port` with SIGSTOP, or lets it go on with SIGCONT; the cluster counts a
  // node stopped for longer than the node timeout as failed.
  void Pause(int port);
  void Resume(int port);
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

// A move of slots from the master that owns them to another, done step by step as an operator's
// tool does it, so that a test can run between the steps: the target imports each slot, the
// source migrates it, the slots' keys go over with MIGRATE, and the slots are then given to the
// target on every master, the target first, so that no two masters ever send a command of the
// slot to each other. Each step gives what went wrong, or an empty text.
class SlotMove {
 public:
  // `slots`, all of one master now, to go to the first other master by port.
  SlotMove(const TestRedisCluster& cluster, std::vector<int> slots);

  // Marks the slots as moving: importing on the target, migrating on the source.
  std::string Mark() const;
  // Sends over every key the source holds in the slots, `batch` keys a MIGRATE with `pause`
  // after each, until the source holds none; `moved` counts them.
  std::string MoveKeys(std::size_t batch, std::chrono::milliseconds pause,
                       std::size_t& moved) const;
  // Gives the slots to the target: on the target, then on the source, then on the other masters.
  std::string Finish() const;

  int Source() const { return source_; }
  int Target() const { return target_; }

 private:
  std::vector<int> masters_;
  std::vector<int> slots_;
  int source_ = 0;
  int target_ = 0;
  std::string source_id_;
  std::string target_id_;
};

// A cluster shared by the tests of one test program, started the first time it is asked for
// and ended when the program exits.
TestRedisCluster& SharedRedisCluster();

}  // namespace glimra
