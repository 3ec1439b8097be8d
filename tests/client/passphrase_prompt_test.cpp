// The passphrase prompt of send, on a real terminal: a pseudo-terminal that the program has as its
// controlling terminal, typed into as a person would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/exchange_support.hpp"
#include "test_support/daemon.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

// glimra running with a pseudo-terminal as its controlling terminal; its standard output and
// error go to files. The test keeps its own descriptor of the terminal's far side, so that the
// settings the program leaves behind can be read after it is gone. Killed if still running when
// the object goes.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& arguments, const std::string& directory)
      : directory_(directory) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave_name = ::ptsname(master_);
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::vector<std::string> command = {GlimraBinary()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out = directory + "/.stdout";
    const std::string err = directory + "/.stderr";
    pid_ = ::fork();
    if (pid_ != 0) return;
    // In the child: a session of its own whose controlling terminal is the pseudo-terminal.
    ::setsid();
    int terminal = ::open(slave_name.c_str(), O_RDWR);
    int input = ::open("/dev/null", O_RDONLY);
    int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (terminal < 0 || input < 0 || output < 0 || error < 0 || ::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(error, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  ~OnTerminal() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  bool Started() const { return pid_ > 0 && slave_ >= 0; }
  pid_t Pid() const { return pid_; }

  // Waits up to `timeout` until the terminal has shown `text`; true when it has.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd readable{master_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t count = ::read(master_, buffer, sizeof buffer);
      if (count <= 0) return false;
      shown_.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
  }

  void Type(const std::string& text) const {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Waits up to twenty seconds for the program to end; its exit status, 128 + a signal's number,
  // or -1.
  int WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // Drains what the terminal shows meanwhile, for a moment.
      WaitFor("\x01", std::chrono::milliseconds(50));
    }
    return status_;
  }

  // Whether the terminal echoes typed text, as the program found it.
  bool Echoes() const {
    termios settings{};
    return ::tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

  const std::string& Shown() const { return shown_; }
  std::string Stdout() const { return readAll(directory_ + "/.stdout"); }

 private:
  static std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  std::string directory_;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string shown_;
};

// A person types the passphrase twice: nothing typed shows, the echo is back afterwards, and the
// drop's key asks for a passphrase; answers that differ make no drop; an interrupt at the prompt
// ends the program with the echo back on.
TEST(PassphrasePrompt, AsksTwiceWithoutEchoAndRestoresTheTerminal) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  TempDir sender;
  std::ofstream(sender.path() + "/plans.txt") << "the plans";
  const std::vector<std::string> send = {"send",        "-file", "plans.txt",
                                         "-passphrase", "-host", daemon.BaseUrl()};
  struct Case {
    const char* Name;
    std::string First;
    std::string Second;  // Empty: interrupted at the second prompt instead.
    int ExitStatus;
    std::string Stdout;  // Its start.
  };
  const Case cases[] = {
      {"the same twice", "hunter2 and more\n", "hunter2 and more\n", 0, "Reading plans.txt"},
      {"two that differ", "hunter2 and more\n", "hunter3 and more\n", 1,
       "Error: Cannot read the passphrase: the two passphrases differ\n"},
      {"an empty one", "\n", "", 1, "Error: A passphrase has 1 to 1024 bytes.\n"},
      {"interrupted", "hunter2 and more\n", "", 128 + SIGINT, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    OnTerminal terminal(send, sender.path());
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.WaitFor("Passphrase: ")) << terminal.Shown();
    terminal.Type(test.First);
    if (test.First != "\n") {
      ASSERT_TRUE(terminal.WaitFor("Passphrase again: ")) << terminal.Shown();
      if (test.Second.empty()) {
        ASSERT_EQ(::kill(terminal.Pid(), SIGINT), 0);
      } else {
        terminal.Type(test.Second);
      }
    }
    EXPECT_EQ(terminal.WaitForExit(), test.ExitStatus);
    EXPECT_TRUE(terminal.Stdout().starts_with(test.Stdout)) << terminal.Stdout();
    EXPECT_EQ(terminal.Shown().find("hunter"), std::string::npos) << terminal.Shown();
    EXPECT_TRUE(terminal.Echoes());
    if (test.ExitStatus == 0) {
      std::optional<SentDrop> drop = ParseSentDrop(terminal.Stdout());
      ASSERT_TRUE(drop.has_value()) << terminal.Stdout();
      EXPECT_TRUE(drop->Key.starts_with("pass.")) << drop->Key;
    }
  }
}

}  // namespace
}  // namespace glimra::client
