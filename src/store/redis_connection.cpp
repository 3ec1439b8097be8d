// The Redis connections: hiredis's asynchronous context driven from the daemon's Asio event
// loops. Its socket is watched through a descriptor of the loop, and its replies arrive on that
// loop.
#include "store/redis_connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "store/redis_cluster.hpp"

namespace glimra::store {

namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{5000};

// The event loop of the calling thread, set by AttachLoopHere.
thread_local asio::io_context* current_loop = nullptr;

// One connection to Redis, driven by one event loop and used only from its thread.
class LoopConnection final : public RedisConnection {
 public:
  // To the Redis of `shared`'s URL, or, with a `node`, to that node of its Cluster.
  LoopConnection(asio::io_context& loop, std::shared_ptr<RedisStore::Shared> shared,
                 std::optional<RedisAddress> node = std::nullopt)
      : shared_(std::move(shared)),
        node_(std::move(node)),
        shown_(node_ ? ShownAddress(*node_) : shared_->Shown),
        socket_(loop),
        retry_(loop),
        watchdog_(loop) {
    ++shared_->Connections;
    connect();
  }
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;
  ~LoopConnection() override {
    try {
      ShutDown();
    } catch (...) {
      // Nothing is left to tell; the connection's socket is closed with it anyway.
    }
    if (counted_down_) --shared_->ConnectionsDown;
    --shared_->Connections;
  }

  const RedisStore::Options& Settings() const override { return shared_->Options; }

  bool Down() const override { return counted_down_ || context_ == nullptr; }
  bool Idle() const override { return waiting_ == 0; }

  void Send(std::span<const std::string_view> arguments, ReplyHandler handler,
            Unanswered unanswered) override {
    if (context_ == nullptr) {
      return handler(Error::Io("Redis at " + shown_ + " is unavailable: " + down_reason_));
    }
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    pointers.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (std::string_view argument : arguments) {
      pointers.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    auto pending = std::make_unique<Pending>(Pending{this, std::move(handler), unanswered});
    if (::redisAsyncCommandArgv(context_, &LoopConnection::onReply, pending.get(),
                                static_cast<int>(pointers.size()), pointers.data(),
                                lengths.data()) != REDIS_OK) {
      return pending->Handler(
          Error::Io("Redis at " + shown_ + " is unavailable: the connection is closing"));
    }
    (void)pending.release();  // Owned by hiredis until onReply.
    if (waiting_++ == 0) {
      last_reply_ = SteadyClock::now();
      armWatchdog();
    }
  }

  void ShutDown() override {
    shut_down_ = true;
    retry_.cancel();
    watchdog_.cancel();
    if (redisAsyncContext* context = std::exchange(context_, nullptr)) ::redisAsyncFree(context);
  }

 private:
  struct Pending {
    LoopConnection* Connection;
    ReplyHandler Handler;
    Unanswered IfUnanswered;  // Static texts, or empty.
  };

  static void onReply(redisAsyncContext* context, void* reply, void* data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    LoopConnection& self = *pending->Connection;
    --self.waiting_;
    if (self.shut_down_) return;
    const auto* answer = static_cast<const redisReply*>(reply);
    if (answer == nullptr) {
      std::string reason = context->err != 0 && context->errstr[0] != '\0'
                               ? std::string(context->errstr)
                               : self.down_reason_;
      if (reason.empty()) reason = "the connection was lost";
      std::string message = "Redis at " + self.shown_ + " is unavailable: " + reason;
      if (const Unanswered& unanswered = pending->IfUnanswered; !unanswered.Operation.empty()) {
        // The command went out and its outcome is unknown: Redis may have run it all the same.
        message.append("; the ").append(unanswered.Operation);
        message.append(self.timing_out_ ? " timed out" : "'s reply was lost");
        message.append(", and Redis may still have run it: ").append(unanswered.Consequence);
      }
      return pending->Handler(Error::Io(message));
    }
    self.last_reply_ = SteadyClock::now();
    if (answer->type == REDIS_REPLY_ERROR) {
      return pending->Handler(Error::Io("Redis: " + std::string(answer->str, answer->len)));
    }
    pending->Handler(answer);
  }

  void connect() {
    const RedisUrl& url = Settings().Url;
    redisAsyncContext* context =
        node_                    ? ::redisAsyncConnect(node_->Host.c_str(), node_->Port)
        : url.SocketPath.empty() ? ::redisAsyncConnect(url.Host.c_str(), url.Port)
                                 : ::redisAsyncConnectUnix(url.SocketPath.c_str());
    if (context == nullptr) return lost("out of memory");
    if (context->err != 0) {
      std::string reason = context->errstr;
      ::redisAsyncFree(context);
      return lost(reason);
    }
    context_ = context;
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = [](void* self) { static_cast<LoopConnection*>(self)->want(kRead, true); };
    context->ev.delRead = [](void* self) {
      static_cast<LoopConnection*>(self)->want(kRead, false);
    };
    context->ev.addWrite = [](void* self) {
      static_cast<LoopConnection*>(self)->want(kWrite, true);
    };
    context->ev.delWrite = [](void* self) {
      static_cast<LoopConnection*>(self)->want(kWrite, false);
    };
    context->ev.cleanup = [](void* self) { static_cast<LoopConnection*>(self)->release(); };
    boost::system::error_code error;
    socket_.assign(context->c.fd, error);
    if (error) {
      context_ = nullptr;
      ::redisAsyncFree(context);
      return lost("cannot watch the socket: " + error.message());
    }
    ::redisAsyncSetConnectCallback(context, &LoopConnection::onConnect);
    ::redisAsyncSetDisconnectCallback(context, &LoopConnection::onDisconnect);
    // Sent first on the new connection, ahead of anything queued after.
    if (!url.Password.empty()) {
      if (url.User.empty()) {
        Command({"AUTH", url.Password}, signInHandler());
      } else {
        Command({"AUTH", url.User, url.Password}, signInHandler());
      }
    }
    if (url.Database != 0) {
      std::string database = std::to_string(url.Database);
      Command({"SELECT", database}, signInHandler());
    }
    // Answered only once the sign-in has worked: from then on the connection counts as up.
    Command({"PING"}, [this](const Result<const redisReply*>& reply) {
      if (!reply.ok()) return;
      backoff_ = kFirstRetry;
      if (std::exchange(counted_down_, false) && --shared_->ConnectionsDown == 0) {
        LogLine("Store: Redis at " + shown_ + " is available again");
      }
    });
  }

  // A failed AUTH or SELECT makes the connection useless: it is dropped and tried again later.
  ReplyHandler signInHandler() {
    return [this](const Result<const redisReply*>& reply) {
      if (!reply.ok() && context_ != nullptr) drop(reply.error().Message);
    };
  }

  static void onConnect(const redisAsyncContext* context, int status) {
    auto& self = *static_cast<LoopConnection*>(context->data);
    if (status == REDIS_OK) return;  // Up once the PING sent after the sign-in is answered.
    // hiredis frees the context after this, and the cleanup hook lets go of the socket.
    self.context_ = nullptr;
    self.lost(context->errstr);
  }

  static void onDisconnect(const redisAsyncContext* context, int status) {
    auto& self = *static_cast<LoopConnection*>(context->data);
    if (self.context_ != context) return;  // Dropped on purpose; already handled.
    self.context_ = nullptr;
    self.lost(status == REDIS_OK ? std::string("the connection was closed")
                                 : std::string(context->errstr));
  }

  // Gives up the connection now: what is in flight fails with `reason`.
  void drop(const std::string& reason) {
    down_reason_ = reason;
    redisAsyncContext* context = std::exchange(context_, nullptr);
    ::redisAsyncFree(context);
    lost(reason);
  }

  // The connection is gone or could not be made: says so once, then tries again after a pause.
  void lost(const std::string& reason) {
    down_reason_ = reason;
    if (shut_down_) return;
    if (!std::exchange(counted_down_, true) && shared_->ConnectionsDown++ == 0) {
      LogLine("Store: Redis at " + shown_ + " is unavailable: " + reason);
    }
    retry_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kLastRetry);
    retry_.async_wait([this](const boost::system::error_code& error) {
      if (!error && !shut_down_ && context_ == nullptr) connect();
    });
  }

  // hiredis asks for (or no longer needs) events of one direction.
  struct Direction {
    bool Wanted = false;
    bool Armed = false;
  };
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  void want(int direction, bool wanted) {
    directions_[direction].Wanted = wanted;
    if (wanted) arm(direction);
  }

  void arm(int direction) {
    Direction& state = directions_[direction];
    if (!state.Wanted || state.Armed || context_ == nullptr) return;
    state.Armed = true;
    auto wait = direction == kRead ? asio::posix::stream_descriptor::wait_read
                                   : asio::posix::stream_descriptor::wait_write;
    socket_.async_wait(
        wait, [this, direction, generation = generation_](const boost::system::error_code& error) {
          if (generation != generation_) return;  // Meant for a connection that is gone.
          directions_[direction].Armed = false;
          if (error || context_ == nullptr) return;
          if (direction == kRead) {
            handleReadable();
          } else {
            ::redisAsyncHandleWrite(context_);
          }
          arm(direction);
        });
  }

  // hiredis reads one buffer per call; what is left in the socket is read now rather than
  // after another round through the loop.
  void handleReadable() {
    redisAsyncContext* context = context_;
    for (int round = 0; round < 64 && context_ == context; ++round) {
      ::redisAsyncHandleRead(context);
      int available = 0;
      if (context_ != context || ::ioctl(socket_.native_handle(), FIONREAD, &available) != 0 ||
          available <= 0) {
        break;
      }
    }
  }

  // The cleanup hook: hiredis is about to close the socket, which the loop must stop watching
  // without closing it a second time.
  void release() {
    ++generation_;
    directions_[kRead] = {};
    directions_[kWrite] = {};
    if (socket_.is_open()) (void)socket_.release();
  }

  // While replies are awaited: a connection that gives none within the reply timeout is dropped.
  void armWatchdog() {
    watchdog_.expires_after(Settings().ReplyTimeout);
    watchdog_.async_wait([this](const boost::system::error_code& error) {
      if (error || shut_down_ || waiting_ == 0 || context_ == nullptr) return;
      if (SteadyClock::now() - last_reply_ >= Settings().ReplyTimeout) {
        // What is in flight fails within the drop, and says it timed out.
        timing_out_ = true;
        drop("no reply within " + std::to_string(Settings().ReplyTimeout.count()) + " ms");
        timing_out_ = false;
        return;
      }
      armWatchdog();
    });
  }

  std::shared_ptr<RedisStore::Shared> shared_;
  std::optional<RedisAddress> node_;  // The Cluster's node; none for a single server.
  std::string shown_;                 // The server or node, for the messages and the log.
  redisAsyncContext* context_ = nullptr;  // Null while down.
  asio::posix::stream_descriptor socket_;
  Direction directions_[2];
  std::uint64_t generation_ = 0;  // Counts the connections, so late waits know theirs is gone.
  asio::steady_timer retry_;
  asio::steady_timer watchdog_;
  std::chrono::milliseconds backoff_ = kFirstRetry;
  std::string down_reason_ = "not connected yet";
  std::size_t waiting_ = 0;  // Commands sent and not yet answered.
  bool counted_down_ = false;  // Lost, and not yet answered a PING since.
  SteadyClock::time_point last_reply_{};
  bool shut_down_ = false;
  bool timing_out_ = false;  // Set only while the watchdog drops the connection.
};

// The connections of one event loop, one per store, living as long as the loop. Ending the
// loop ends them.
class LoopConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopConnections(asio::io_context& loop) : service(loop), loop_(loop) {
    // The loop's timer and descriptor services are made first, so that they outlive this one.
    asio::steady_timer timer(loop);
    asio::posix::stream_descriptor descriptor(loop);
  }

  RedisConnection& For(const std::shared_ptr<RedisStore::Shared>& shared) {
    std::unique_ptr<RedisConnection>& connection = connections_[shared->Serial];
    if (!connection) {
      if (shared->Options.Url.ClusterSeeds.empty()) {
        connection = std::make_unique<LoopConnection>(loop_, shared);
      } else {
        connection = ConnectToCluster(loop_, shared);
      }
    }
    return *connection;
  }

 private:
  void shutdown() override {
    if (current_loop == &loop_) current_loop = nullptr;
    for (auto& [serial, connection] : connections_) connection->ShutDown();
  }

  asio::io_context& loop_;
  std::map<std::uint64_t, std::unique_ptr<RedisConnection>> connections_;
};

}  // namespace

void AttachLoopHere(asio::io_context& loop) { current_loop = &loop; }

std::unique_ptr<RedisConnection> ConnectToNode(asio::io_context& loop,
                                               std::shared_ptr<RedisStore::Shared> shared,
                                               const RedisAddress& address) {
  return std::make_unique<LoopConnection>(loop, std::move(shared), address);
}

RedisConnection* ConnectionHere(const std::shared_ptr<RedisStore::Shared>& shared) {
  if (current_loop == nullptr) return nullptr;
  return &asio::use_service<LoopConnections>(*current_loop).For(shared);
}

}  // namespace glimra::store
