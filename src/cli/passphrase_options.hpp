#pragma once

#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "client/passphrase_input.hpp"
#include "common/result.hpp"

namespace glimra::cli {

// The passphrase options of send (-passphrase, -passphrase-file) and of get and delete
// (-passphrase-file): their checks, and where the passphrase comes from.

// Refuses a -passphrase-file given an empty value, with a message for the console.
Result<void> CheckPassphraseFile(const OptionValues& values);

// The usage checks of send, get and delete: -passphrase-file - together with another option that
// reads standard input (send's -file -, get's -key - or -link -, delete's -key -); for get and
// delete, a "pass." key given on the command line (directly or in a link) with no -passphrase-file
// and no terminal to ask on. Each error's message is one line for standard error.
Result<void> SendUsage(const OptionValues& values);
Result<void> GetUsage(const OptionValues& values);
Result<void> DeleteUsage(const OptionValues& values);

// Reads the passphrase of a new drop into `passphrase` when send asks for one: from
// -passphrase-file, or with -passphrase asked twice on the terminal. Leaves it empty otherwise.
// Fails with the console's words when it cannot be read, the answers differ, or it is empty or
// longer than 1024 bytes.
Result<void> ReadNewPassphrase(const OptionValues& values, client::PassphraseText& passphrase);

// Reads into `passphrase` the passphrase that `key_text` needs, before any request: from
// -passphrase-file, else asked once on the terminal. Nothing for a plain key. Fails with the
// console's words when it cannot be had (no file and no terminal: the client's kPassphraseNeeded)
// or read.
Result<void> ReadPassphraseFor(std::string_view key_text, const OptionValues& values,
                               client::PassphraseText& passphrase);

}  // namespace glimra::cli
