/*
 * Drains a byte source of unknown length into an unnamed temporary file and returns its descriptor
 * with the byte count. The file is opened first, then one reused buffer carries each piece from
 * the source through the size check to the disk, and a read of zero bytes ends the loop. An early
 * error return drops the descriptor, and the file's storage goes with it.
 */
#include "client/input_spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/drop_facts.hpp"
#include "common/file.hpp"

namespace glimra::client {
namespace {

// The largest read from the source.
constexpr std::size_t kPiece = 65536;

Error cannotSpool(std::string_view operation, const std::string& directory, int error_number) {
  return Error::Io(SystemErrorText(operation, directory, error_number));
}

// Makes a private file in `directory` that no name points to.
Result<UniqueFd> createUnnamed(const std::string& directory) {
  UniqueFd file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return file;
  // A file system without O_TMPFILE: a fresh name, removed at once.
  std::string path = directory;
  path.append("/.glimra-input-XXXXXX");
  // mkostemp replaces the X's inside `path` itself, so the unlink below removes the name really
  // made.
  file = UniqueFd(::mkostemp(path.data(), O_CLOEXEC));
  if (!file) return cannotSpool("open", directory, errno);
  (void)::unlink(path.c_str());
  return file;
}

Result<void> writeAll(int file, std::string_view bytes, const std::string& directory) {
  while (!bytes.empty()) {
    // write may take only part: if 4096 of 65536 bytes go out, the next turn offers the remaining
    // 61440.
    ssize_t count = ::write(file, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return cannotSpool("write", directory, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

}  // namespace

std::string TemporaryDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

Result<SpooledInput> SpoolInput(ByteSource& source) {
  const std::string directory = TemporaryDirectory();
  Result<UniqueFd> file = createUnnamed(directory);
  if (!file.ok()) return file.error();
  std::vector<char> piece(kPiece);
  std::int64_t size = 0;
  while (true) {
    Result<std::size_t> read = source.Read(piece);
    if (!read.ok()) return read.error();
    if (read.value() == 0) break;
    size += static_cast<std::int64_t>(read.value());
    // Checked before writing, so the piece that crosses the limit never reaches the disk; exactly
    // kMaxPlaintextSize bytes still pass.
    if (size > kMaxPlaintextSize) {
      return Error::TooLarge("the input passes " + std::to_string(kMaxPlaintextSize) + " bytes");
    }
    Result<void> written =
        writeAll(file.value().get(), std::string_view(piece.data(), read.value()), directory);
    if (!written.ok()) return written.error();
  }
  // The writes left the offset at the end, where a reader would find no data.
  if (::lseek(file.value().get(), 0, SEEK_SET) != 0) return cannotSpool("seek", directory, errno);
  return SpooledInput{std::move(file).value(), size};
}

}  // namespace glimra::client
