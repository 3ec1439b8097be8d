/*
 * Runs a single redis-server for tests and sends commands to any Redis on the loopback address.
 * All commands go through RedisCommandsAt, which opens a connection for each call, sends the
 * commands together and reads the replies in order, so no connection outlives a server that is
 * killed. Failures to connect or read are not thrown: the commands concerned keep a default
 * answer, which the polling loops read as "not yet".
 */
#include "test_support/redis_server.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "test_support/daemon.hpp"

namespace glimra {

TestRedis::TestRedis(bool append_only) : append_only_(append_only) {
  // Chosen once and kept through Restart(), so that addresses handed out before a kill still lead
  // to the server.
  port_ = FreeLoopbackPort();
  ready_ = start();
}

bool TestRedis::start() {
  std::vector<std::string> arguments = {GLIMRA_REDIS_SERVER,
                                        "--port",
                                        std::to_string(port_),
                                        "--bind",
                                        "127.0.0.1",
                                        "--dir",
                                        directory_.path(),
                                        "--save",
                                        "",
                                        "--daemonize",
                                        "no"};
  if (append_only_) {
    // With "always", a write is synced to the append-only file before it is answered, so
    // acknowledged writes survive the SIGKILL in Kill() and are read back from the same directory
    // by Restart().
    for (const char* argument : {"--appendonly", "yes", "--appendfsync", "always"}) {
      arguments.emplace_back(argument);
    }
  } else {
    arguments.insert(arguments.end(), {"--appendonly", "no"});
  }
  process_ = std::make_unique<BackgroundProcess>(arguments, directory_.path(), output_.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A server still loading its file answers PING with an error instead of PONG, so true also
    // means that the data is loaded.
    if (Command({"PING"}).Text == "PONG") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TestRedis::Kill() {
  process_.reset();  // SIGKILL and reap.
  ready_ = false;
}

bool TestRedis::Restart() {
  // The old process must be gone before the new one binds the same port and opens the same files;
  // Kill() returns only after reaping it.
  Kill();
  ready_ = start();
  return ready_;
}

RedisAnswer TestRedis::Command(const std::vector<std::string>& arguments) const {
  return RedisCommandAt(port_, arguments);
}

namespace {

// `reply` flattened.
RedisAnswer answerOf(const redisReply& reply) {
  RedisAnswer answer;
  answer.Type = reply.type;
  // Copied by length, so values with zero bytes stay whole. Error replies carry their message here
  // too, which lets callers compare Text with "OK" and report it otherwise.
  if (reply.str != nullptr) answer.Text.assign(reply.str, reply.len);
  answer.Integer = reply.integer;
  for (std::size_t i = 0; i < reply.elements; ++i) {
    const redisReply& element = *reply.element[i];
    // An array of "a" and the integer 7 becomes "a", "7". Only one level is kept: the elements of
    // a nested array are not read.
    answer.Elements.push_back(element.str != nullptr ? std::string(element.str, element.len)
                                                     : std::to_string(element.integer));
  }
  return answer;
}

}  // namespace

std::vector<RedisAnswer> RedisCommandsAt(int port,
                                         const std::vector<std::vector<std::string>>& commands) {
  // Sized beforehand, so there is one answer for each command even when the connection fails;
  // RedisCommandAt relies on that for front().
  std::vector<RedisAnswer> answers(commands.size());
  timeval timeout{2, 0};
  std::unique_ptr<redisContext, decltype(&redisFree)> context(
      redisConnectWithTimeout("127.0.0.1", port, timeout), &redisFree);
  if (!context || context->err != 0) return answers;
  (void)redisSetTimeout(context.get(), timeval{10, 0});
  for (const std::vector<std::string>& command : commands) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    for (const std::string& argument : command) {
      pointers.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    // Only adds the command to the output buffer; the first redisGetReply sends them all. Passing
    // lengths allows empty arguments and ones with zero bytes.
    if (redisAppendCommandArgv(context.get(), static_cast<int>(command.size()), pointers.data(),
                               lengths.data()) != REDIS_OK) {
      return answers;
    }
  }
  for (RedisAnswer& answer : answers) {
    void* raw = nullptr;
    // After an error the connection cannot be used again, so the answers from this one on stay at
    // their defaults while the earlier ones are kept.
    if (redisGetReply(context.get(), &raw) != REDIS_OK) break;
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw),
                                                                  &freeReplyObject);
    if (!reply) break;
    answer = answerOf(*reply);
  }
  return answers;
}

RedisAnswer RedisCommandAt(int port, const std::vector<std::string>& arguments) {
  return RedisCommandsAt(port, {arguments}).front();
}

std::vector<std::string> TestRedis::Keys(const std::string& pattern) const {
  std::vector<std::string> keys = Command({"KEYS", pattern}).Elements;
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace glimra
