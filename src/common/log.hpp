#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace glimra {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in a single write, so that
// lines from concurrent requests never interleave. On a thread that holds its lines (HeldLogLines),
// the line joins the others held and leaves with them.
void LogLine(std::string_view message);

// While it lives, the lines the constructing thread logs are held and written together, in one
// write, when `FlushHeldLogLines` runs on that thread: an event loop that logs a line per request
// writes the lines of one pass at once instead of one write each. `schedule_flush` is called when
// a first line is held, to have the flush run soon on this thread (an event loop posts it behind
// the work it has ready). Held lines are written at once when they grow past a bound, and by the
// destructor. Lines held when the process dies abruptly are lost; that is at most one pass.
class HeldLogLines {
 public:
  explicit HeldLogLines(std::function<void()> schedule_flush);
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;
  ~HeldLogLines();
};

// Writes the lines this thread holds, if any.
void FlushHeldLogLines();

// `text` with control characters and backslashes escaped as in C (a newline becomes \n, ESC
// becomes \x1b, a backslash \\), for text from outside, such as a file name, that must not break
// or forge a log line.
std::string Printable(std::string_view text);

// Lets one kind of log line through at most once a second, for events that a client can repeat
// at will (a refusal under load), so that the log says what happens without flooding. Safe to use
// from any thread.
class ThrottledLog {
 public:
  // Writes `message`, followed by how many lines were held back since the last one, unless a
  // line went out through this throttle within the current second; then only counts it.
  void Line(std::string_view message);

 private:
  std::atomic<std::int64_t> last_second_{-1};
  std::atomic<std::int64_t> held_back_{0};
};

}  // namespace glimra
