#include "cli/passphrase_options.hpp"

#include <utility>

#include "client/console_text.hpp"
#include "client/drop_link.hpp"
#include "client/passphrase_input.hpp"

namespace glimra::cli {
namespace {

// Whether the passphrase belongs to a drop being made, which asks twice, or to one being opened.
enum class PassphraseUse { kNewDrop, kExistingDrop };

// The message of a passphrase that could not be had, worded for the console.
Error passphraseFailure(const Error& error) {
  if (error.Kind == ErrorKind::kInvalidInput && error.Message == "the passphrase is empty") {
    return client::ConsoleError({.Kind = client::FailureKind::kPassphraseUnusable});
  }
  return client::ConsoleError(
      {.Kind = client::FailureKind::kPassphraseNotRead, .Cause = error.Message});
}

// Whether both options read standard input: -passphrase-file - and `other` given as "-".
bool bothReadStandardInput(const OptionValues& values, std::string_view other) {
  return values.Get("passphrase-file") == client::kPassphraseFromInput &&
         values.Get(other) == client::kPassphraseFromInput;
}

Error sharedInput(std::string_view other) {
  std::string complaint = "flags -passphrase-file - and -";
  complaint.append(other).append(" - cannot both read standard input\n");
  return Error::InvalidInput(std::move(complaint));
}

// Reads into `passphrase` the passphrase of -passphrase-file, or asks for it on the terminal.
Result<void> readPassphrase(const OptionValues& values, PassphraseUse use,
                            client::PassphraseText& passphrase) {
  Result<std::string> read =
      values.WasGiven("passphrase-file") ? client::ReadPassphraseFile(values.Get("passphrase-file"))
      : use == PassphraseUse::kNewDrop   ? client::AskNewPassphrase()
                                         : client::AskPassphrase("Passphrase: ");
  if (!read.ok()) return passphraseFailure(read.error());
  passphrase.Text() = std::move(read).value();
  return {};
}

// Whether a passphrase for `key_text` can be had: it needs none, or -passphrase-file gives it, or
// the terminal can be asked.
bool passphraseAvailable(std::string_view key_text, const OptionValues& values) {
  return !client::NeedsPassphrase(key_text) || values.WasGiven("passphrase-file") ||
         client::HasTerminal();
}

Result<void> passphraseUnavailable(std::string_view key_text, const OptionValues& values) {
  if (passphraseAvailable(key_text, values)) return {};
  return Error::InvalidInput(
      "this key needs its passphrase: give -passphrase-file PATH (- reads standard input), or run "
      "on a terminal\n");
}

}  // namespace

Result<void> CheckPassphraseFile(const OptionValues& values) {
  if (values.WasGiven("passphrase-file") && values.Get("passphrase-file").empty()) {
    return Error::InvalidInput("Error: -passphrase-file takes a path, or - for standard input\n");
  }
  return {};
}

Result<void> SendUsage(const OptionValues& values) {
  if (bothReadStandardInput(values, "file")) return sharedInput("file");
  return {};
}

Result<void> GetUsage(const OptionValues& values) {
  if (bothReadStandardInput(values, "key")) return sharedInput("key");
  if (bothReadStandardInput(values, "link")) return sharedInput("link");
  if (values.WasGiven("link")) {
    // A link that does not parse is refused by the operation, in its own words.
    Result<client::DropLinkParts> parts = client::ParseDropLink(values.Get("link"));
    return parts.ok() ? passphraseUnavailable(parts.value().KeyText, values) : Result<void>();
  }
  return passphraseUnavailable(values.Get("key"), values);
}

Result<void> DeleteUsage(const OptionValues& values) {
  if (bothReadStandardInput(values, "key")) return sharedInput("key");
  return passphraseUnavailable(values.Get("key"), values);
}

Result<void> ReadNewPassphrase(const OptionValues& values, client::PassphraseText& passphrase) {
  if (!values.IsOn("passphrase") && !values.WasGiven("passphrase-file")) return {};
  if (Result<void> read = readPassphrase(values, PassphraseUse::kNewDrop, passphrase); !read) {
    return read;
  }
  if (!client::IsUsablePassphrase(passphrase.Text())) {
    return client::ConsoleError({.Kind = client::FailureKind::kPassphraseUnusable});
  }
  return {};
}

Result<void> ReadPassphraseFor(std::string_view key_text, const OptionValues& values,
                               client::PassphraseText& passphrase) {
  if (!client::NeedsPassphrase(key_text)) return {};
  if (!passphraseAvailable(key_text, values)) {
    return client::ConsoleError({.Kind = client::FailureKind::kPassphraseNeeded});
  }
  return readPassphrase(values, PassphraseUse::kExistingDrop, passphrase);
}

}  // namespace glimra::cli
