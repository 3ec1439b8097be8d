#include "test_support/redis_cluster.hpp"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "test_support/daemon.hpp"

namespace glimra {
namespace {

constexpr int kNodes = 6;

bool sleepUntil(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

}  // namespace

TestRedisCluster::TestRedisCluster(std::chrono::milliseconds node_timeout) {
  ready_ = start(node_timeout);
}

TestRedisCluster::~TestRedisCluster() {
  for (auto& node : nodes_) node.reset();  // SIGKILL and reap, by pid.
}

bool TestRedisCluster::start(std::chrono::milliseconds node_timeout) {
  const std::string cli = GLIMRA_REDIS_CLI;
  if (cli.empty() || ::access(cli.c_str(), X_OK) != 0 || ::access(GLIMRA_REDIS_SERVER, X_OK) != 0) {
    reason_ = "redis-server or redis-cli is missing: the Redis Cluster tests need both";
    skipped_ = true;
    return false;
  }
  if (directory_.path().empty()) {
    reason_ = "no temporary directory for the cluster";
    return false;
  }
  for (int i = 0; i < kNodes; ++i) {
    int port = FreeLoopbackPort();
    // The bus would be on port + 10000 unless told otherwise, which may be taken or too large.
    int bus_port = FreeLoopbackPort();
    std::string directory = directory_.path() + "/" + std::to_string(port);
    std::filesystem::create_directory(directory);
    ports_.push_back(port);
    nodes_.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{GLIMRA_REDIS_SERVER, "--cluster-enabled", "yes", "--port",
                                 std::to_string(port), "--cluster-port", std::to_string(bus_port),
                                 "--cluster-config-file", "nodes.conf",
                                 "--cluster-node-timeout", std::to_string(node_timeout.count()),
                                 "--dir", directory, "--save", "", "--appendonly", "no", "--bind",
                                 "127.0.0.1", "--daemonize", "no"},
        directory, directory));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int port : ports_) {
    while (RedisCommandAt(port, {"PING"}).Text != "PONG") {
      if (!sleepUntil(deadline)) {
        reason_ = "a cluster node did not answer PING";
        return false;
      }
    }
  }
  std::vector<std::string> create = {cli, "--cluster", "create"};
  for (int port : ports_) create.push_back("127.0.0.1:" + std::to_string(port));
  for (const char* argument : {"--cluster-replicas", "1", "--cluster-yes"}) {
    create.emplace_back(argument);
  }
  ProcessOutput created = RunProcess(create, directory_.path(), std::chrono::seconds(30));
  if (created.ExitStatus != 0) {
    reason_ = "redis-cli --cluster create failed: " + created.Stdout + created.Stderr;
    return false;
  }
  if (!WaitUntilOk(std::chrono::seconds(20))) {
    reason_ = "the cluster did not reach cluster_state:ok";
    return false;
  }
  // Each master's replica has had its first copy, so that WAIT 1 can be answered.
  auto deadline_synced = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int port : MasterPorts()) {
    while (RedisCommandAt(port, {"INFO", "replication"}).Text.find("state=online") ==
           std::string::npos) {
      if (!sleepUntil(deadline_synced)) {
        reason_ = "a master's replica did not come online";
        return false;
      }
    }
  }
  return true;
}

bool TestRedisCluster::WaitUntilOk(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool ok = true;
    for (std::size_t i = 0; i < ports_.size() && ok; ++i) {
      if (!nodes_[i]) continue;
      ok = RedisCommandAt(ports_[i], {"CLUSTER", "INFO"}).Text.find("cluster_state:ok") !=
           std::string::npos;
    }
    if (ok) return true;
    if (!sleepUntil(deadline)) return false;
  }
}

std::string TestRedisCluster::Url(int port) const {
  std::string url = "redis+cluster://";
  for (int node : ports_) {
    if (port != 0 && node != port) continue;
    if (!url.ends_with('/')) url.push_back(',');
    url.append("127.0.0.1:").append(std::to_string(node));
  }
  return url;
}

std::vector<TestRedisCluster::Master> TestRedisCluster::masters() const {
  std::vector<Master> masters;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (!nodes_[i]) continue;
    // "<id> <ip>:<port>@<bus port> <flags> <master id> <ping> <pong> <epoch> <link> <slots...>",
    // one line a node.
    std::istringstream lines(RedisCommandAt(ports_[i], {"CLUSTER", "NODES"}).Text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      if (field.size() < 8 || field[2].find("master") == std::string::npos ||
          field[2].find("fail") != std::string::npos) {
        continue;
      }
      Master master;
      std::size_t colon = field[1].rfind(':');
      master.Port = std::atoi(field[1].c_str() + colon + 1);
      for (std::size_t f = 8; f < field.size(); ++f) {
        if (field[f].starts_with('[')) continue;  // A slot on its way in or out.
        std::size_t dash = field[f].find('-');
        int first = std::atoi(field[f].c_str());
        int last = dash == std::string::npos ? first : std::atoi(field[f].c_str() + dash + 1);
        master.Slots.emplace_back(first, last);
      }
      if (!master.Slots.empty()) masters.push_back(master);
    }
    break;
  }
  std::sort(masters.begin(), masters.end(),
            [](const Master& a, const Master& b) { return a.Port < b.Port; });
  return masters;
}

std::vector<int> TestRedisCluster::MasterPorts() const {
  std::vector<int> ports;
  for (const Master& master : masters()) ports.push_back(master.Port);
  return ports;
}

int TestRedisCluster::OwnerOf(int slot) const {
  for (const Master& master : masters()) {
    for (auto [first, last] : master.Slots) {
      if (slot >= first && slot <= last) return master.Port;
    }
  }
  return 0;
}

std::vector<std::pair<int, std::size_t>> TestRedisCluster::KeysPerMaster(
    const std::string& pattern) const {
  std::vector<std::pair<int, std::size_t>> counts;
  for (int port : MasterPorts()) {
    counts.emplace_back(port, RedisCommandAt(port, {"KEYS", pattern}).Elements.size());
  }
  return counts;
}

std::vector<std::string> TestRedisCluster::Keys(const std::string& pattern) const {
  std::vector<std::string> keys;
  for (int port : MasterPorts()) {
    std::vector<std::string> more = RedisCommandAt(port, {"KEYS", pattern}).Elements;
    keys.insert(keys.end(), more.begin(), more.end());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void TestRedisCluster::Kill(int port) {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] == port) nodes_[i].reset();
  }
}

TestRedisCluster& SharedRedisCluster() {
  static TestRedisCluster cluster;
  return cluster;
}

}  // namespace glimra
