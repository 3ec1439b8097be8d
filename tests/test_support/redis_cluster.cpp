/*
 * Runs a cluster of redis-server processes and moves slots between its masters. Starting goes in a
 * fixed order: the nodes answer PING, redis-cli joins them, every node reports the cluster ok, and
 * the masters' replicas come online. Nothing about the layout is cached: owners, slots and keys
 * are asked of the running nodes at each call, so the answers follow failovers and slot moves.
 * `ports_` and `nodes_` run in parallel, one index for each node, and a killed node keeps its port
 * but has a null process. SlotMove, by contrast, fixes its masters, source and target when it is
 * made, and its steps are meant to run as Mark, MoveKeys, Finish.
 */
#include "test_support/redis_cluster.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "test_support/daemon.hpp"

namespace glimra {
namespace {

// With one replica for each master, six nodes make 6 / (1 + 1) = 3 masters, the fewest redis-cli
// agrees to create a cluster with.
constexpr int kNodes = 6;

// One step of a polling loop: sleeps 20 ms and returns true, or returns false at once when the
// deadline has passed. The caller tests its condition again after each true.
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
  // Missing programs set `skipped_` as well as the reason; the failures further down set only the
  // reason, so tests can tell a machine without Redis from a cluster that broke.
  if (cli.empty() || ::access(cli.c_str(), X_OK) != 0 || ::access(GLIMRA_REDIS_SERVER, X_OK) != 0) {
    reason_ = "redis-server or redis-cli is missing: the Redis Cluster tests need both";
    skipped_ = true;
    return false;
  }
  if (directory_.path().empty()) {
    reason_ = "no temporary directory for the cluster";
    return false;
  }
  // Starts node `i` on ports free a moment ago. Another test process may bind one of them before
  // redis-server does; the node then exits at once and is started again on others.
  auto startNode = [&](std::size_t i) {
    int port = FreeLoopbackPort();
    // The bus would be on port + 10000 unless told otherwise, which may be taken or too large.
    int bus_port = FreeLoopbackPort();
    // Each node needs a directory of its own, since all of them name their cluster file
    // nodes.conf. A restarted node gets a new port and so does not pick up the files of its failed
    // start.
    std::string directory = directory_.path() + "/" + std::to_string(port);
    std::filesystem::create_directory(directory);
    ports_[i] = port;
    nodes_[i] = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{GLIMRA_REDIS_SERVER,
                                 "--cluster-enabled",
                                 "yes",
                                 "--port",
                                 std::to_string(port),
                                 "--cluster-port",
                                 std::to_string(bus_port),
                                 "--cluster-config-file",
                                 "nodes.conf",
                                 "--cluster-node-timeout",
                                 std::to_string(node_timeout.count()),
                                 "--dir",
                                 directory,
                                 "--save",
                                 "",
                                 "--appendonly",
                                 "no",
                                 "--bind",
                                 "127.0.0.1",
                                 "--daemonize",
                                 "no"},
        directory, directory);
  };
  ports_.assign(kNodes, 0);
  nodes_.resize(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) startNode(i);
  // One allowance of 20 seconds for all the nodes together, restarts included, not 20 for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t i = 0; i < kNodes; ++i) {
    int restarts = 0;
    // `ports_[i]` is read again in each round because startNode may have changed it. A node that
    // does not accept connections yet gives an answer without text, which counts as not ready.
    while (RedisCommandAt(ports_[i], {"PING"}).Text != "PONG") {
      // A timeout of zero only looks whether the process has ended. A node that is still starting
      // gives -1 and is waited for; one that has exited is started again, at most five times.
      if (restarts < 5 && nodes_[i]->WaitForExit(std::chrono::milliseconds(0)) != -1) {
        ++restarts;
        startNode(i);
        continue;
      }
      if (!sleepUntil(deadline)) {
        std::string said = nodes_[i]->Stdout();
        // Only the last 400 characters of the log are kept, where the cause of a failed start is
        // most likely to be.
        if (said.size() > 400) said.erase(0, said.size() - 400);
        reason_ = "a cluster node did not answer PING; it said: " + said;
        return false;
      }
    }
  }
  // Built only now, when every node has answered and the ports can no longer change. --cluster-yes
  // accepts the proposed layout, as RunProcess gives the child no input to answer a question with.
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

// Every running node has to agree in the same pass, since each reports its own view of the
// cluster. A pass ends at the first node that disagrees, and the time is checked between passes,
// so even a zero timeout asks once.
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
      // The flags are a comma-separated list such as "myself,master", hence the search within the
      // field. "fail" also matches "fail?", so a master merely suspected of failing is left out
      // too.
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
        // "0-5460" becomes the pair 0, 5460, and a lone "5461" becomes 5461, 5461. Both ends
        // belong to the range.
        int last = dash == std::string::npos ? first : std::atoi(field[f].c_str() + dash + 1);
        master.Slots.emplace_back(first, last);
      }
      if (!master.Slots.empty()) masters.push_back(master);
    }
    // One node's listing covers the whole cluster; reading a second would add every master again.
    break;
  }
  // The order of the listing is not fixed. Sorting by port gives callers a stable order, on which
  // SlotMove's choice of target rests.
  std::sort(masters.begin(), masters.end(),
            [](const Master& a, const Master& b) { return a.Port < b.Port; });
  return masters;
}

std::vector<int> TestRedisCluster::MasterPorts() const {
  std::vector<int> ports;
  for (const Master& master : masters()) ports.push_back(master.Port);
  return ports;
}

// Returns 0 when no listed master owns the slot, which SlotMove::Mark takes as having no source.
int TestRedisCluster::OwnerOf(int slot) const {
  for (const Master& master : masters()) {
    for (auto [first, last] : master.Slots) {
      if (slot >= first && slot <= last) return master.Port;
    }
  }
  return 0;
}

std::vector<int> TestRedisCluster::SlotsOf(int port) const {
  std::vector<int> slots;
  for (const Master& master : masters()) {
    if (master.Port != port) continue;
    for (auto [first, last] : master.Slots) {
      for (int slot = first; slot <= last; ++slot) slots.push_back(slot);
    }
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

// KEYS sees only the keys of the node it is sent to. Asking masters alone keeps the replicas'
// copies out of the counts.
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

int TestRedisCluster::ReplicaOf(int port) const {
  std::string replication = RedisCommandAt(port, {"INFO", "replication"}).Text;
  constexpr std::string_view kReplica = "slave0:ip=127.0.0.1,port=";
  std::size_t at = replication.find(kReplica);
  if (at == std::string::npos || replication.find("state=online", at) == std::string::npos) {
    return 0;
  }
  return std::atoi(replication.c_str() + at + kReplica.size());
}

void TestRedisCluster::Pause(int port) {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] == port && nodes_[i]) ::kill(nodes_[i]->Pid(), SIGSTOP);
  }
}

void TestRedisCluster::Resume(int port) {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] == port && nodes_[i]) ::kill(nodes_[i]->Pid(), SIGCONT);
  }
}

// Destroying the process object kills and reaps the node, even one stopped by Pause. The port
// stays in `ports_`, so the indexes still match and Url() still names the dead node.
void TestRedisCluster::Kill(int port) {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] == port) nodes_[i].reset();
  }
}

// The source is the owner of the first slot, so all the slots must share that owner. With masters
// on 7001, 7002 and 7003, a source of 7001 gives target 7002, and either other source gives 7001.
SlotMove::SlotMove(const TestRedisCluster& cluster, std::vector<int> slots)
    : masters_(cluster.MasterPorts()), slots_(std::move(slots)) {
  source_ = slots_.empty() ? 0 : cluster.OwnerOf(slots_.front());
  for (int port : masters_) {
    if (port != source_) {
      target_ = port;
      break;
    }
  }
  source_id_ = RedisCommandAt(source_, {"CLUSTER", "MYID"}).Text;
  target_id_ = RedisCommandAt(target_, {"CLUSTER", "MYID"}).Text;
}

namespace {

// CLUSTER SETSLOT <slot> `state` `node` for each of `slots` on the node on `port`; what went
// wrong, or an empty text.
std::string setSlots(int port, const std::vector<int>& slots, const std::string& state,
                     const std::string& node) {
  std::vector<std::vector<std::string>> commands;
  for (int slot : slots)
    commands.push_back({"CLUSTER", "SETSLOT", std::to_string(slot), state, node});
  // The answers come in the order of the commands, so answer i belongs to slots[i]. A command left
  // unanswered has no "OK" and counts as a failure; slots already set stay set.
  std::vector<RedisAnswer> answers = RedisCommandsAt(port, commands);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].Text != "OK") {
      return "SETSLOT " + std::to_string(slots[i]) + " " + state + " on port " +
             std::to_string(port) + ": " + answers[i].Text;
    }
  }
  return {};
}

}  // namespace

std::string SlotMove::Mark() const {
  if (source_ == 0 || target_ == 0 || source_id_.empty() || target_id_.empty()) {
    return "no source or target for the slots";
  }
  // The target goes first: once the source is migrating, it redirects clients to the target with
  // ASK for keys it no longer has, and the target serves those only for a slot it is importing.
  std::string failure = setSlots(target_, slots_, "IMPORTING", source_id_);
  if (failure.empty()) failure = setSlots(source_, slots_, "MIGRATING", target_id_);
  return failure;
}

// `batch` must be above zero, or the loop over the keys would not advance. Success needs a pass
// that finds nothing. A slot of 2500 keys is listed as 1000, 1000 and 500, and the fourth pass
// ends the move.
std::string SlotMove::MoveKeys(std::size_t batch, std::chrono::milliseconds pause,
                               std::size_t& moved) const {
  moved = 0;
  // The source makes no key in a slot it is migrating, so each pass finds fewer; a few suffice.
  for (int pass = 0; pass < 10; ++pass) {
    std::vector<std::vector<std::string>> listings;
    for (int slot : slots_) {
      listings.push_back({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"});
    }
    bool found = false;
    // A MIGRATE of several keys takes keys of one slot only.
    for (const RedisAnswer& answer : RedisCommandsAt(source_, listings)) {
      if (answer.Type != REDIS_REPLY_ARRAY) return "GETKEYSINSLOT failed: " + answer.Text;
      const std::vector<std::string>& keys = answer.Elements;
      for (std::size_t first = 0; first < keys.size(); first += batch) {
        found = true;
        std::vector<std::string> migrate = {
            "MIGRATE", "127.0.0.1", std::to_string(target_), "", "0", "5000", "KEYS"};
        // The last batch may be short: 25 keys in batches of 10 go as 10, 10 and 5.
        std::size_t last = std::min(keys.size(), first + batch);
        migrate.insert(migrate.end(), keys.begin() + static_cast<std::ptrdiff_t>(first),
                       keys.begin() + static_cast<std::ptrdiff_t>(last));
        // NOKEY: each of the batch was deleted or expired since it was listed.
        std::string reply = RedisCommandAt(source_, migrate).Text;
        if (reply != "OK" && reply != "NOKEY") return "MIGRATE failed: " + reply;
        // Counts the keys listed for the batch, including those that had gone by the time MIGRATE
        // ran.
        moved += last - first;
        std::this_thread::sleep_for(pause);
      }
    }
    if (!found) return {};
  }
  return "the source still holds keys of the slots";
}

// Runs after MoveKeys, since a node refuses to give away a slot in which it still holds keys. The
// other masters are told directly rather than left to hear of the new owner through gossip; after
// a failure the remaining nodes are not told.
std::string SlotMove::Finish() const {
  std::string failure = setSlots(target_, slots_, "NODE", target_id_);
  if (failure.empty()) failure = setSlots(source_, slots_, "NODE", target_id_);
  for (int port : masters_) {
    if (failure.empty() && port != source_ && port != target_) {
      failure = setSlots(port, slots_, "NODE", target_id_);
    }
  }
  return failure;
}

TestRedisCluster& SharedRedisCluster() {
  // Made once, on the first call. A cluster that failed to start is not tried again, so each later
  // caller sees the same Ready() and Reason().
  static TestRedisCluster cluster;
  return cluster;
}

}  // namespace glimra
