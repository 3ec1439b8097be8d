#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>

namespace glimra {
namespace {

// The stamp "YYYY/MM/DD HH:MM:SS " of the current second. Each thread keeps its own and formats it
// anew only when the second changes, so a busy daemon does not pay for the time zone conversion
// (and its lock) on every line.
std::string_view currentStamp() {
  thread_local std::time_t stamped_second = -1;
  thread_local char stamp[32];
  thread_local std::size_t stamp_length = 0;
  std::time_t now = std::time(nullptr);
  if (now != stamped_second) {
    std::tm local{};
    ::localtime_r(&now, &local);
    stamp_length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    stamped_second = now;
  }
  return {stamp, stamp_length};
}

// Writes all of `bytes` to standard error; what cannot be written is dropped.
void writeToStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The lines a thread holds while a HeldLogLines of it lives.
struct Held {
  bool Holding = false;
  std::function<void()> ScheduleFlush;
  std::string Lines;
};

Held& held() {
  thread_local Held lines;
  return lines;
}

// Past this many bytes the held lines are written without waiting for the flush.
constexpr std::size_t kHeldBound = std::size_t{64} * 1024;

}  // namespace

HeldLogLines::HeldLogLines(std::function<void()> schedule_flush) {
  Held& lines = held();
  lines.Holding = true;
  lines.ScheduleFlush = std::move(schedule_flush);
}

HeldLogLines::~HeldLogLines() {
  FlushHeldLogLines();
  Held& lines = held();
  lines.Holding = false;
  lines.ScheduleFlush = nullptr;
}

void FlushHeldLogLines() {
  Held& lines = held();
  writeToStandardError(lines.Lines);
  lines.Lines.clear();
}

std::string Printable(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      printable.append("\\\\");
    } else if (c == '\n') {
      printable.append("\\n");
    } else if (c == '\t') {
      printable.append("\\t");
    } else if (c == '\r') {
      printable.append("\\r");
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char kDigits[] = "0123456789abcdef";
      printable.append("\\x").push_back(kDigits[byte >> 4]);
      printable.push_back(kDigits[byte & 0x0f]);
    } else {
      printable.push_back(c);
    }
  }
  return printable;
}

void LogLine(std::string_view message) {
  std::string_view stamp = currentStamp();
  Held& lines = held();
  if (lines.Holding) {
    const bool first = lines.Lines.empty();
    lines.Lines.append(stamp).append(message).push_back('\n');
    if (lines.Lines.size() >= kHeldBound) {
      FlushHeldLogLines();
    } else if (first && lines.ScheduleFlush) {
      lines.ScheduleFlush();
    }
    return;
  }
  thread_local std::string line;
  line.clear();
  line.append(stamp).append(message).push_back('\n');
  writeToStandardError(line);
}

void ThrottledLog::Line(std::string_view message) {
  std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  if (last_second_.exchange(second, std::memory_order_relaxed) == second) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::int64_t held_back = held_back_.exchange(0, std::memory_order_relaxed);
  std::string line(message);
  if (held_back > 0) {
    line.append(" (and ").append(std::to_string(held_back)).append(" more not logged)");
  }
  LogLine(line);
}

}  // namespace glimra
