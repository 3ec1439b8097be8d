#include "client/passphrase_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "common/file.hpp"
#include "common/unique_fd.hpp"
#include "crypto/passphrase.hpp"
#include "crypto/random.hpp"

namespace glimra::client {

namespace {

constexpr const char* kTerminalPath = "/dev/tty";

// The first line of `file`: up to a line feed or the end, without "\n" or "\r\n". Reads a byte at a
// time so that nothing past the line is consumed from a shared input. Fails with kInvalidInput
// when the line is empty or over the longest passphrase, kIo (naming `label`) when a read fails.
Result<std::string> readLine(int file, const std::string& label) {
  std::string line;
  // One more byte than a passphrase may have, for the carriage return before the line feed.
  constexpr std::size_t kLongest = crypto::kMaxPassphraseSize + 1;
  while (true) {
    char byte = 0;
    ssize_t count = ::read(file, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      crypto::Wipe(line);
      return Error::Io(SystemErrorText("read", label, errno));
    }
    if (count == 0 || byte == '\n') break;
    if (line.size() == kLongest) {
      crypto::Wipe(line);
      return Error::InvalidInput("the passphrase is longer than 1024 bytes");
    }
    line.push_back(byte);
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return Error::InvalidInput("the passphrase is empty");
  if (line.size() > crypto::kMaxPassphraseSize) {
    crypto::Wipe(line);
    return Error::InvalidInput("the passphrase is longer than 1024 bytes");
  }
  return line;
}

// The terminal whose echo a prompt turned off, for the signal handler that turns it back on.
// Written before the handler is installed and cleared after it is removed.
volatile sig_atomic_t terminal_for_signals = -1;
struct termios saved_settings {};

extern "C" void RestoreAndRaise(int signal_number) {
  if (terminal_for_signals >= 0) (void)::tcsetattr(terminal_for_signals, TCSAFLUSH, &saved_settings);
  (void)std::signal(signal_number, SIG_DFL);
  (void)::raise(signal_number);
}

// The signals that end the process while it waits at a prompt.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns off the echo of a terminal while it lives and restores the settings it found on every
// path, a signal during the prompt included. Non-copyable.
class EchoOff {
 public:
  explicit EchoOff(int terminal) : terminal_(terminal) {
    if (::tcgetattr(terminal_, &saved_settings) != 0) return;
    terminal_for_signals = terminal_;
    struct sigaction action {};
    action.sa_handler = RestoreAndRaise;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t index = 0; index < std::size(kEndingSignals); ++index) {
      (void)::sigaction(kEndingSignals[index], &action, &previous_[index]);
    }
    struct termios quiet = saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ECHONL;
    active_ = ::tcsetattr(terminal_, TCSAFLUSH, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (terminal_for_signals < 0) return;
    if (active_) (void)::tcsetattr(terminal_, TCSAFLUSH, &saved_settings);
    for (std::size_t index = 0; index < std::size(kEndingSignals); ++index) {
      (void)::sigaction(kEndingSignals[index], &previous_[index], nullptr);
    }
    terminal_for_signals = -1;
  }

  // Whether the echo is off: the file is a terminal whose settings could be changed.
  bool Active() const { return active_; }

 private:
  int terminal_;
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] = {};
};

Result<void> writeAll(int file, std::string_view text) {
  while (!text.empty()) {
    ssize_t count = ::write(file, text.data(), text.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Error::Io(SystemErrorText("write", kTerminalPath, errno));
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

UniqueFd openTerminal() { return UniqueFd(::open(kTerminalPath, O_RDWR | O_NOCTTY | O_CLOEXEC)); }

// Asks on the open `terminal`.
Result<std::string> askOn(int terminal, std::string_view prompt) {
  EchoOff echo_off(terminal);
  if (!echo_off.Active()) return Error::Unavailable("no terminal to ask for the passphrase on");
  if (Result<void> shown = writeAll(terminal, prompt); !shown) return shown.error();
  return readLine(terminal, kTerminalPath);
}

}  // namespace

PassphraseText::~PassphraseText() { crypto::Wipe(text_); }

bool NeedsPassphrase(std::string_view key_text) {
  return key_text.starts_with(crypto::kPassphraseKeyPrefix);
}

bool IsUsablePassphrase(std::string_view passphrase) {
  return crypto::IsUsablePassphrase(passphrase);
}

Result<std::string> ReadPassphraseFile(const std::string& path) {
  if (path == kPassphraseFromInput) return readLine(STDIN_FILENO, "standard input");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::Io(SystemErrorText("open", path, errno));
  return readLine(file.get(), path);
}

bool HasTerminal() { return static_cast<bool>(openTerminal()); }

Result<std::string> AskPassphrase(std::string_view prompt) {
  UniqueFd terminal = openTerminal();
  if (!terminal) return Error::Unavailable("no terminal to ask for the passphrase on");
  return askOn(terminal.get(), prompt);
}

Result<std::string> AskNewPassphrase() {
  UniqueFd terminal = openTerminal();
  if (!terminal) return Error::Unavailable("no terminal to ask for the passphrase on");
  Result<std::string> first = askOn(terminal.get(), "Passphrase: ");
  if (!first.ok()) return first;
  Result<std::string> second = askOn(terminal.get(), "Passphrase again: ");
  if (!second.ok()) {
    crypto::Wipe(first.value());
    return second;
  }
  const bool same = first.value() == second.value();
  crypto::Wipe(second.value());
  if (!same) {
    crypto::Wipe(first.value());
    return Error::InvalidInput("the two passphrases differ");
  }
  return first;
}

}  // namespace glimra::client
