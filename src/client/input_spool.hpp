#pragma once

#include <cstdint>
#include <string>

#include "client/progress.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace glimra::client {

// The bytes of a file whose size cannot be known in advance (a pipe, a terminal, a device), copied
// into a temporary file so that they can be sealed like a regular file's.
struct SpooledInput {
  // A private file that no directory names, positioned at its start; it is gone once this closes.
  UniqueFd File;
  std::int64_t Size = 0;
};

// The system's temporary directory: $TMPDIR, or /tmp when that is unset or empty.
std::string TemporaryDirectory();

// Copies `source` to its end into a new private file (mode 0600) in the system's temporary
// directory: $TMPDIR, or /tmp when that is unset or empty. The file is made without a name
// (O_TMPFILE) or, where the file system cannot do that, unlinked as soon as it is made, so nothing
// is left behind. Memory stays at one piece of 64 KiB whatever the source gives.
// Fails with kTooLarge as soon as more than kMaxPlaintextSize bytes have been read, without reading
// further; with the error of `source` when a read fails; with kIo and the failed system call,
// "OPERATION DIRECTORY: REASON", when the temporary file cannot be made, written (a full disk, a
// file-size limit) or rewound.
Result<SpooledInput> SpoolInput(ByteSource& source);

}  // namespace glimra::client
