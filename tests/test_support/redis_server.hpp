#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra {

// A reply from Redis, flattened: the text of a string, status or error, the number of an
// integer, and the texts of an array's elements.
struct RedisAnswer {
  int Type = 0;  // REDIS_REPLY_*, or 0 when there was no reply at all.
  std::string Text;
  long long Integer = 0;
  std::vector<std::string> Elements;
};

// Runs one command on a connection of its own to the Redis on 127.0.0.1:`port`; Type 0 when it
// cannot be reached within 2 seconds.
RedisAnswer RedisCommandAt(int port, const std::vector<std::string>& arguments);

// Runs `commands` on one connection of its own to the Redis on 127.0.0.1:`port`, all sent before
// the first reply is read, and gives their replies in order; each of Type 0 when it cannot be
// reached within 2 seconds.
std::vector<RedisAnswer> RedisCommandsAt(int port,
                                         const std::vector<std::vector<std::string>>& commands);

// A redis-server of the test's own on a free loopback port, with its files in a temporary
// directory; nothing is saved unless `append_only`, which makes it write every change to its
// append-only file before it answers. Killed by its pid when the object goes out of scope.
class TestRedis {
 public:
  explicit TestRedis(bool append_only = false);
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  // Whether the server came up and answers PING.
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

  // Ends the server with SIGKILL, which gives it no chance to save anything, and reaps it.
  void Kill();
  // Starts it again on the same port and directory; true once it answers PING.
  bool Restart();

  // Runs one command on a connection of its own.
  RedisAnswer Command(const std::vector<std::string>& arguments) const;
  // The keys that match `pattern`, sorted.
  std::vector<std::string> Keys(const std::string& pattern) const;

 private:
  bool start();

  TempDir directory_;
  TempDir output_;
  bool append_only_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace glimra
