#include "store/redis_cluster.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/key_slot.hpp"

namespace glimra::store {

namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often one command may be sent elsewhere on a MOVED or an ASK before it fails.
constexpr int kMostRedirections = 5;
// A command on several keys of a slot on its way between nodes gets TRYAGAIN until the move is
// done; it is sent again after a pause, that doubles from the first up to the last, this often.
constexpr int kMostTries = 10;
constexpr std::chrono::milliseconds kFirstTryAgain{10};
constexpr std::chrono::milliseconds kLastTryAgain{500};
// The least pause between two refreshes of the map.
constexpr std::chrono::milliseconds kRefreshPause{200};

// The slot of a command's first key, or -1 for a command that has none.
int commandSlot(std::span<const std::string_view> arguments) {
  if (arguments.size() >= 4 && (arguments[0] == "EVAL" || arguments[0] == "EVALSHA")) {
    return arguments[2] == "0" ? -1 : KeySlot(arguments[3]);
  }
  if (arguments.size() < 2 || arguments[0] == "PING" || arguments[0] == "CLUSTER" ||
      arguments[0] == "WAIT") {
    return -1;
  }
  return KeySlot(arguments[1]);
}

// A redirection that an error reply asks for: "MOVED <slot> <host>:<port>" or "ASK ...", as the
// connection's error gives it ("Redis: MOVED ...").
struct Redirection {
  bool Ask = false;
  int Slot = 0;
  RedisAddress Node;
};

std::optional<Redirection> redirectionOf(const Error& error) {
  std::string_view text = error.Message;
  constexpr std::string_view kPrefix = "Redis: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  Redirection redirection;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    redirection.Ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  std::size_t space = text.find(' ');
  std::size_t colon = text.rfind(':');
  if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) {
    return std::nullopt;
  }
  std::string slot(text.substr(0, space));
  std::string port(text.substr(colon + 1));
  redirection.Slot = std::atoi(slot.c_str());
  redirection.Node.Host = std::string(text.substr(space + 1, colon - space - 1));
  redirection.Node.Port = std::atoi(port.c_str());
  if (redirection.Node.Host.starts_with('[') && redirection.Node.Host.ends_with(']')) {
    redirection.Node.Host = redirection.Node.Host.substr(1, redirection.Node.Host.size() - 2);
  }
  if (redirection.Slot < 0 || redirection.Slot >= kClusterSlots || redirection.Node.Port <= 0 ||
      redirection.Node.Host.empty()) {
    return std::nullopt;
  }
  return redirection;
}

// A command on its way: its own copy of the arguments, so that it can be sent again.
struct Routed {
  std::vector<std::string> Arguments;
  ReplyHandler Handler;
  RedisConnection::Unanswered IfUnanswered;
  int Slot = -1;
  int Redirections = 0;
  int Tries = 0;  // Sent again after TRYAGAIN.

  std::vector<std::string_view> Views() const {
    return {Arguments.begin(), Arguments.end()};
  }
};

class ClusterConnection final : public RedisConnection {
 public:
  ClusterConnection(asio::io_context& loop, std::shared_ptr<RedisStore::Shared> shared)
      : loop_(loop), shared_(std::move(shared)) {
    owners_.fill(-1);
    for (const RedisAddress& seed : shared_->Options.Url.ClusterSeeds) (void)nodeIndex(seed);
    refresh();
  }
  ClusterConnection(const ClusterConnection&) = delete;
  ClusterConnection& operator=(const ClusterConnection&) = delete;
  ~ClusterConnection() override { ShutDown(); }

  const RedisStore::Options& Settings() const override { return shared_->Options; }

  bool Idle() const override {
    return std::all_of(nodes_.begin(), nodes_.end(), [](const Node& node) {
      return !node.Connection || node.Connection->Idle();
    });
  }

  bool Down() const override {
    return std::any_of(nodes_.begin(), nodes_.end(), [](const Node& node) {
      return node.Connection && node.Connection->Down();
    });
  }

  void ShutDown() override {
    shut_down_ = true;
    for (Node& node : nodes_) {
      if (node.Connection) node.Connection->ShutDown();
    }
  }

  void Send(std::span<const std::string_view> arguments, ReplyHandler handler,
            Unanswered unanswered) override {
    auto routed = std::make_shared<Routed>();
    routed->Arguments.assign(arguments.begin(), arguments.end());
    routed->Handler = std::move(handler);
    routed->IfUnanswered = unanswered;
    routed->Slot = commandSlot(arguments);
    route(std::move(routed));
  }

  // Sent from the handler of a reply of the key's slot, the command goes to the node that gave
  // that reply, wherever a redirection took the command: while a slot moves, that need not be
  // the node the map names.
  void SendFor(std::string_view key, std::span<const std::string_view> arguments,
               ReplyHandler handler) override {
    auto routed = std::make_shared<Routed>();
    routed->Arguments.assign(arguments.begin(), arguments.end());
    routed->Handler = std::move(handler);
    routed->Slot = KeySlot(key);
    if (answering_ && answering_->Slot == routed->Slot) {
      return sendTo(answering_->Node, std::move(routed), false);
    }
    route(std::move(routed));
  }

 private:
  struct Node {
    RedisAddress Address;
    std::unique_ptr<RedisConnection> Connection;  // Made when first needed.
  };

  std::size_t nodeIndex(const RedisAddress& address) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].Address == address) return i;
    }
    nodes_.push_back({address, nullptr});
    return nodes_.size() - 1;
  }

  RedisConnection& connection(std::size_t index) {
    Node& node = nodes_[index];
    if (!node.Connection) node.Connection = ConnectToNode(loop_, shared_, node.Address);
    return *node.Connection;
  }

  // The node for a command without a key: the first one that owns slots and is not down, or
  // the first seed.
  int anyNode() {
    for (int owner : owners_) {
      if (owner >= 0 && nodes_[static_cast<std::size_t>(owner)].Connection &&
          !nodes_[static_cast<std::size_t>(owner)].Connection->Down()) {
        return owner;
      }
    }
    return 0;
  }

  // Sends a command to the node the map names for its slot.
  void route(std::shared_ptr<Routed> routed) {
    int owner = routed->Slot >= 0 ? owners_[static_cast<std::size_t>(routed->Slot)] : -1;
    sendTo(static_cast<std::size_t>(owner >= 0 ? owner : anyNode()), std::move(routed), false);
  }

  void sendTo(std::size_t index, std::shared_ptr<Routed> routed, bool asking) {
    RedisConnection& node = connection(index);
    if (asking) node.Command({"ASKING"}, [](const Result<const redisReply*>&) {});
    std::vector<std::string_view> views = routed->Views();
    Unanswered unanswered = routed->IfUnanswered;
    node.Send(views,
              [this, index, routed = std::move(routed)](
                  const Result<const redisReply*>& reply) mutable {
                if (shut_down_) return;
                if (!reply.ok()) return onFailure(std::move(routed), reply.error());
                answering_ = Answering{routed->Slot, index};
                routed->Handler(reply);
                answering_.reset();
              },
              unanswered);
  }

  void onFailure(std::shared_ptr<Routed> routed, const Error& error) {
    if (error.Message.starts_with("Redis: TRYAGAIN") && routed->Tries < kMostTries) {
      auto pause = std::min(kFirstTryAgain * (1 << routed->Tries++), kLastTryAgain);
      routed->Redirections = 0;  // Each try may be redirected as the first was.
      auto timer = std::make_shared<asio::steady_timer>(loop_, pause);
      timer->async_wait([this, timer, routed = std::move(routed)](
                            const boost::system::error_code& failed) mutable {
        if (failed || shut_down_) return;
        route(std::move(routed));
      });
      return;
    }
    std::optional<Redirection> redirection = redirectionOf(error);
    if (!redirection) {
      // The node failed, or answered with an error of its own: its slots may have moved.
      if (error.Message.find(" is unavailable: ") != std::string::npos) refresh();
      if (error.Message.starts_with("Redis: CLUSTERDOWN")) refresh();
      return routed->Handler(error);
    }
    if (++routed->Redirections > kMostRedirections) {
      return routed->Handler(Error::Io(error.Message + " (after " +
                                       std::to_string(kMostRedirections) + " redirections)"));
    }
    std::size_t target = nodeIndex(redirection->Node);
    if (!redirection->Ask) {
      // The slot has moved for good: it is the node's from now on, and the rest of the map is
      // asked for, since a slot seldom moves alone.
      owners_[static_cast<std::size_t>(redirection->Slot)] = static_cast<int>(target);
      refresh();
    }
    sendTo(target, std::move(routed), redirection->Ask);
  }

  // Asks a node for the map of the slots, unless an answer is awaited or the last came a
  // moment ago; tries the known nodes in turn, the seeds first.
  void refresh() {
    if (shut_down_ || refreshing_ || SteadyClock::now() - last_refresh_ < kRefreshPause) return;
    refreshing_ = true;
    askForSlots(0);
  }

  void askForSlots(std::size_t index) {
    if (index >= nodes_.size()) {
      refreshing_ = false;
      last_refresh_ = SteadyClock::now();
      return;
    }
    connection(index).Command(
        {"CLUSTER", "SLOTS"}, [this, index](const Result<const redisReply*>& reply) {
          if (shut_down_) return;
          // A copy: taking the map may add nodes, and move those there are.
          RedisAddress answering = nodes_[index].Address;
          if (!reply.ok() || !takeSlots(*reply.value(), answering)) {
            return askForSlots(index + 1);
          }
          refreshing_ = false;
          last_refresh_ = SteadyClock::now();
        });
  }

  // Takes the map from CLUSTER SLOTS's reply: [first slot, last slot, [host, port, id], the
  // replicas...] for each range. A node without a known host name is the one that answered.
  bool takeSlots(const redisReply& reply, const RedisAddress& answering) {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements == 0) return false;
    std::array<int, kClusterSlots> owners{};
    owners.fill(-1);
    for (std::size_t i = 0; i < reply.elements; ++i) {
      const redisReply& range = *reply.element[i];
      if (range.type != REDIS_REPLY_ARRAY || range.elements < 3 ||
          range.element[0]->type != REDIS_REPLY_INTEGER ||
          range.element[1]->type != REDIS_REPLY_INTEGER ||
          range.element[2]->type != REDIS_REPLY_ARRAY || range.element[2]->elements < 2) {
        return false;
      }
      const redisReply& master = *range.element[2];
      if (master.element[0]->type != REDIS_REPLY_STRING ||
          master.element[1]->type != REDIS_REPLY_INTEGER) {
        return false;
      }
      RedisAddress address{std::string(master.element[0]->str, master.element[0]->len),
                           static_cast<int>(master.element[1]->integer)};
      if (address.Host.empty() || address.Host == "?") address.Host = answering.Host;
      long long first = std::max(range.element[0]->integer, 0LL);
      long long last = std::min(range.element[1]->integer, kClusterSlots - 1LL);
      int owner = static_cast<int>(nodeIndex(address));
      for (long long slot = first; slot <= last; ++slot) {
        owners[static_cast<std::size_t>(slot)] = owner;
      }
    }
    owners_ = owners;
    dropDepartedNodes();
    return true;
  }

  // Lets go of the connections that are down, with nothing in flight, to nodes that own no slot now (a failed master,
  // say), so that they no longer count as down. Their end waits until the handler that got here
  // has returned, since it may be running in one of them.
  void dropDepartedNodes() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& node = nodes_[i];
      if (!node.Connection || !node.Connection->Down() || !node.Connection->Idle()) continue;
      if (std::find(owners_.begin(), owners_.end(), static_cast<int>(i)) != owners_.end()) {
        continue;
      }
      std::shared_ptr<RedisConnection> departed = std::move(node.Connection);
      departed->ShutDown();
      asio::post(loop_, [departed] {});
    }
  }

  asio::io_context& loop_;
  std::shared_ptr<RedisStore::Shared> shared_;
  std::vector<Node> nodes_;                  // Every node heard of: the seeds first.
  std::array<int, kClusterSlots> owners_{};  // Each slot's node in nodes_, or -1 when unknown.
  // The slot and the node of the reply whose handler is running, if any.
  struct Answering {
    int Slot = -1;
    std::size_t Node = 0;
  };
  std::optional<Answering> answering_;
  bool refreshing_ = false;
  SteadyClock::time_point last_refresh_{};
  bool shut_down_ = false;
};

}  // namespace

std::unique_ptr<RedisConnection> ConnectToCluster(asio::io_context& loop,
                                                  std::shared_ptr<RedisStore::Shared> shared) {
  return std::make_unique<ClusterConnection>(loop, std::move(shared));
}

}  // namespace glimra::store
