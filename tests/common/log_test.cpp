#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include "common/file.hpp"
#include "test_support/system_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra {
namespace {

// Standard error sent to a file for the life of the object.
class CapturedStandardError {
 public:
  CapturedStandardError() : path_(dir_.path() + "/stderr") {
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;
  ~CapturedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

  // What was written so far, without the time stamps.
  std::string Messages() const {
    Result<std::string> text = ReadFile(path_);
    std::istringstream lines(text.ok() ? text.value() : std::string());
    std::string messages;
    for (std::string line; std::getline(lines, line);) {
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      messages.append(line.substr(std::min<std::size_t>(20, line.size()))).push_back('|');
    }
    return messages;
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(Log, AThreadThatHoldsItsLinesWritesThemTogetherWhenFlushed) {
  // Counts of write calls mean something only where the kernel keeps them and no sanitizer's
  // runtime adds its own; the lines themselves are checked everywhere.
  const bool counting = !kSanitizerRuntime && threadCalls().has_value();
  auto writes = [counting] { return counting ? threadCalls()->Writes : 0; };
  CapturedStandardError captured;
  int scheduled = 0;
  {
    HeldLogLines held([&scheduled] { ++scheduled; });
    std::int64_t before = writes();
    LogLine("first");
    LogLine("second");
    LogLine("third");
    if (counting) {
      EXPECT_EQ(writes() - before, 0);
    }
    EXPECT_EQ(captured.Messages(), "");
    // The flush is asked for once, when the first line is held.
    EXPECT_EQ(scheduled, 1);

    before = writes();
    FlushHeldLogLines();
    if (counting) {
      EXPECT_EQ(writes() - before, 1);
    }
    EXPECT_EQ(captured.Messages(), "first|second|third|");

    // After a flush the next line asks for one again; the end of the hold writes it.
    LogLine("fourth");
    EXPECT_EQ(scheduled, 2);
  }
  EXPECT_EQ(captured.Messages(), "first|second|third|fourth|");

  // Without a hold each line leaves at once.
  LogLine("fifth");
  EXPECT_EQ(captured.Messages(), "first|second|third|fourth|fifth|");
}

TEST(Log, HeldLinesLeaveWithoutAFlushOnceTheyGrowPastTheBound) {
  CapturedStandardError captured;
  HeldLogLines held([] {});
  const std::string line(1000, 'x');
  int logged = 0;
  while (captured.Messages().empty() && logged < 1000) {
    LogLine(line);
    ++logged;
  }
  // Written well before a thousand lines of a kilobyte, and not at the first.
  EXPECT_GT(logged, 1);
  EXPECT_LT(logged, 1000);
}

}  // namespace
}  // namespace glimra
