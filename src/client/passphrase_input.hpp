#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::client {

// A passphrase read for one run, wiped when it goes. Non-copyable.
class PassphraseText {
 public:
  PassphraseText() = default;
  PassphraseText(const PassphraseText&) = delete;
  PassphraseText& operator=(const PassphraseText&) = delete;
  ~PassphraseText();

  // The passphrase; empty when none was read.
  const std::string& Text() const { return text_; }
  std::string& Text() { return text_; }

 private:
  std::string text_;
};

// Whether `key_text` is the key of a passphrase drop: it starts with "pass.".
bool NeedsPassphrase(std::string_view key_text);

// Whether `passphrase` can lock a drop: 1 to 1024 bytes.
bool IsUsablePassphrase(std::string_view passphrase);

// The passphrase file path that stands for standard input.
inline constexpr std::string_view kPassphraseFromInput = "-";

// Reads a passphrase from the first line of the file at `path` ("-": standard input): its bytes as
// they are, without the line ending ("\n" or "\r\n"). Reads no further than the longest passphrase
// allows. Fails with kIo when the file cannot be read (the message names it), kInvalidInput when
// the line is empty or longer than the longest passphrase.
Result<std::string> ReadPassphraseFile(const std::string& path);

// Asks for a passphrase on the process's terminal (/dev/tty), showing `prompt` there and not
// echoing what is typed; the terminal's settings come back on every path, an interrupt or a
// termination signal during the prompt included (the signal then takes its usual effect). Fails
// with kUnavailable when the process has no terminal, kInvalidInput when the answer is empty or
// too long, kIo when the terminal fails.
Result<std::string> AskPassphrase(std::string_view prompt);

// Asks for a new passphrase twice, as AskPassphrase does; fails with kInvalidInput when the two
// answers differ, otherwise as AskPassphrase.
Result<std::string> AskNewPassphrase();

// Whether the process can ask on its terminal: /dev/tty opens.
bool HasTerminal();

}  // namespace glimra::client
