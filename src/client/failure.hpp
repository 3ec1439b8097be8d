#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace glimra::client {

// What went wrong in a mode of the client, in the terms its user is told. The words are chosen in
// one place, `ConsoleError` (client/console_text.hpp); a failure carries only the facts.
enum class FailureKind {
  // Sending, before anything is sealed.
  kFileMissing,     // Cause: why the file could not be looked at.
  kFileTooLarge,    // The file holds more than kMaxPlaintextSize bytes.
  kNameTooLong,     // Size: the longest name, in bytes.
  kFileUnreadable,  // Cause: the failed system call.
  kNameUnusable,    // Cause: why the chosen name cannot be the drop's (a clause).
  kSpoolFailed,     // Cause: the failed system call on the temporary file.
  // Sealing: only a broken random source or cipher causes these. Cause: the library's message.
  kKeyNotMade,
  kVerifierNotMade,
  kFileNotSealed,
  kSealerFailed,  // The sealer failed while the upload pulled the text. Cause as the sealer said.
  // The daemon's part.
  kNoReply,            // Cause: why no reply came.
  kRefused,            // Status: the status line of a reply that made no drop.
  kRefusedAsTooLarge,  // Status; Size: the sealed drop's size; ServerLimit: the daemon's cap.
  kUnexpectedReply,    // A 200 whose body is no item id.
  kReplyCut,           // Url; Cause: why the body of the drop stopped short.
  kNotFound,           // No such drop: taken, expired or never sent.
  kServerFailed,       // Status of a 5xx: the drop may still be there.
  kUnexpectedStatus,   // Status of a reply the mode has no meaning for.
  kCannotDelete,       // Status of a 405: the daemon deletes nothing.
  // The key and the received file.
  kKeyInvalid,            // The key text is no key.
  kLinkInvalid,           // Cause: why the link names no drop (a clause).
  kTokenNotDerived,       // Cause: the library's message.
  kKeyMismatch,           // A get's 403: the drop stays.
  kKeyMismatchOrNoToken,  // A delete's 403: a wrong key, or a drop sent without a verifier.
  // A passphrase drop.
  kPassphraseNeeded,        // A "pass." key came without a passphrase.
  kPassphraseUnusable,      // The passphrase is empty or longer than 1024 bytes.
  kPassphraseNotRead,       // Cause: why no passphrase could be read (file, terminal).
  kPassphraseOrKeyMismatch,  // A 403 for a passphrase drop: the drop stays.
  kTooManyGuesses,  // A 429 after wrong passphrases; Cause: the seconds of Retry-After, or empty.
  kNoWorkingDirectory,    // Cause: why no file can be made in the working directory.
  kOutputUnusable,        // Cause: the output asked for, a colon and why it cannot be written.
  kDecryptionFailed,      // The drop arrived whole but does not open under the key.
  kNotSaved,              // Cause: why the file could not be saved; it may name the file.
};

// What the console shows just before a failure's message.
enum class Preceding {
  kLineEnd,   // A finished line: the message starts where the cursor is.
  kProgress,  // Progress output (a bar, "Encrypting... "): the message begins with a line break.
};

// A failure of a client mode: its kind and the plain facts its message needs. Received text
// (a cause from the daemon, a status line, a name) is kept as it came; the wording escapes it.
struct Failure {
  FailureKind Kind;
  std::string Cause = {};
  std::string Status = {};
  std::string Url = {};
  std::int64_t Size = 0;
  std::optional<std::string> ServerLimit = {};
  Preceding Before = Preceding::kLineEnd;
};

// The outcome of a client mode: nothing when it succeeded, else what failed.
using Outcome = std::optional<Failure>;

}  // namespace glimra::client
