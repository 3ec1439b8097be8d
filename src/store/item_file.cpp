#include "store/item_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/file.hpp"
#include "store/item_trailer.hpp"

namespace glimra::store {
namespace {

Error ioError(std::string_view operation, std::string_view path, int error_number) {
  return Error::Io(SystemErrorText(operation, path, error_number));
}

// Reads the `length` bytes of the file `file` at `path` from `offset` on.
Result<std::string> readAt(int file, std::int64_t offset, std::int64_t length,
                           const std::string& path) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t count = ::pread(file, bytes.data() + filled, bytes.size() - filled,
                            offset + static_cast<std::int64_t>(filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ioError("read", path, errno);
    if (count == 0) return Error::Io("read " + path + ": the file ended early");
    filled += static_cast<std::size_t>(count);
  }
  return bytes;
}

}  // namespace

Result<ItemFile> ReadItemFile(int file, std::int64_t size, const std::string& path,
                              ItemReading reading) {
  const bool whole = reading == ItemReading::kWholeWhenSmall && size <= kSmallItemFileSize;
  // The trailer would be the last bytes: all of them, or the whole file when it is shorter.
  std::int64_t tail_length =
      std::min<std::int64_t>(size, static_cast<std::int64_t>(kItemTrailerSize));
  Result<std::string> read =
      whole ? readAt(file, 0, size, path) : readAt(file, size - tail_length, tail_length, path);
  if (!read.ok()) return read.error();
  std::string& bytes = read.value();
  Result<std::optional<ItemTerms>> terms = DecodeItemTrailer(
      std::string_view(bytes).substr(bytes.size() - static_cast<std::size_t>(tail_length)));
  if (!terms.ok()) return Error::Io("read " + path + ": " + terms.error().Message);
  ItemFile contents{{}, size, std::nullopt};
  if (terms.value()) {
    contents.Terms = std::move(*terms.value());
    contents.BodySize = size - static_cast<std::int64_t>(kItemTrailerSize);
  }
  if (whole) {
    bytes.resize(static_cast<std::size_t>(contents.BodySize));
    contents.Body = std::move(bytes);
  }
  return contents;
}

Result<OpenedItem> OpenItem(const std::string& path, ItemReading reading) {
  // Never followed or waited on: a link is refused by O_NOFOLLOW, and a FIFO opens at once with
  // O_NONBLOCK and is then refused for its type. What is refused stays where it is, untouched.
  OpenedItem item;
  item.File = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!item.File) {
    if (errno == ENOENT) return Error::NotFound(SystemErrorText("open", path, errno));
    return ioError("open", path, errno);
  }
  struct stat& status = item.Status;
  if (::fstat(item.File.get(), &status) != 0) return ioError("read", path, errno);
  if (S_ISDIR(status.st_mode)) return ioError("read", path, EISDIR);
  if (!S_ISREG(status.st_mode)) return ioError("read", path, EINVAL);
  // No name left: another taker removed it between our open and our look.
  if (status.st_nlink == 0) return Error::NotFound("open " + path + ": taken meanwhile");
  // The store makes every item with a single name; one with more would outlive its take.
  if (status.st_nlink > 1) return Error::Io("read " + path + ": the file has other names");
  // The terms are read from the descriptor, before any name is removed: an item refused for
  // them stays as it was.
  Result<ItemFile> contents =
      ReadItemFile(item.File.get(), static_cast<std::int64_t>(status.st_size), path, reading);
  if (!contents.ok()) return contents.error();
  item.Contents = std::move(contents).value();
  return item;
}

// The unlink is the exclusive step: of the takers and deleters that opened the item, whichever
// daemon or host they run on, only one can remove its name; the others find it gone and answer
// as for an id that was never stored.
//
// The name removed must be the one of the file opened. Once an item's name is removed, no new
// file appears under that id: an upload's commit never replaces, and it draws a fresh random id
// of 122 bits each time. So between the open and the unlink the entry under the id can only have
// gone (another taker won, and our unlink fails with ENOENT), and when our unlink succeeds it
// removed the file we hold. Only a hand from outside the store could put another file there;
// the look just before the unlink refuses that case, leaving both files alone, and narrows what
// is left to that look and the unlink. The name count is not checked after the unlink: a network
// file system keeps an unlinked file that is still open under a hidden name until it is closed,
// so the count need not fall to zero.
Result<void> UnlinkItem(const std::string& path, const struct stat& opened) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return Error::NotFound(SystemErrorText("stat", path, errno));
    return ioError("stat", path, errno);
  }
  if (entry.st_ino != opened.st_ino || entry.st_dev != opened.st_dev) {
    return Error::Io("read " + path + ": the entry changed while it was being taken");
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Error::NotFound(SystemErrorText("unlink", path, errno));
    return ioError("unlink", path, errno);
  }
  return {};
}

bool ItemHasExpired(const std::string& path, const struct stat& entry,
                    std::chrono::system_clock::time_point now) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_ino != entry.st_ino || status.st_dev != entry.st_dev) {
    return false;
  }
  Result<ItemFile> contents = ReadItemFile(file.get(), static_cast<std::int64_t>(status.st_size),
                                           path, ItemReading::kTerms);
  return contents.ok() && IsExpired(contents.value().Terms, now);
}

}  // namespace glimra::store
