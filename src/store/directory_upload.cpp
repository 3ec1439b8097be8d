#include "store/directory_upload.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/drop_facts.hpp"
#include "common/file.hpp"
#include "store/directory_store.hpp"
#include "store/item_id.hpp"
#include "store/item_trailer.hpp"

namespace glimra::store {
namespace {

Error ioError(std::string_view operation, std::string_view path, int error_number) {
  return Error::Io(SystemErrorText(operation, path, error_number));
}

// Writes `parts` to `file` in order, in as few calls as the file allows.
int writeAll(int file, std::span<iovec> parts) {
  while (!parts.empty()) {
    ssize_t count = ::writev(file, parts.data(), static_cast<int>(parts.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(count);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

DirectoryUpload::DirectoryUpload(DirectoryStore& store, std::string path, UniqueFd file)
    : store_(store), path_(std::move(path)), file_(std::move(file)) {}

DirectoryUpload::~DirectoryUpload() { Abandon(); }

std::optional<Error> DirectoryUpload::endedError() const {
  if (failed_) return failed_;
  // Committed or abandoned: no file to write to, as a write would find.
  if (!file_) return ioError("write", path_, EBADF);
  return std::nullopt;
}

void DirectoryUpload::Append(std::span<const char> piece, Completion<void> done) {
  if (std::optional<Error> ended = endedError()) return done(std::move(*ended));
  if (piece.size() < kPieceSize && gathered_.size() + piece.size() <= kPieceSize) {
    gather(piece);
    return done(Result<void>());
  }
  done(writeGatheredAnd(piece));
}

void DirectoryUpload::Commit(const ItemTerms& terms, Completion<std::string> done) {
  if (std::optional<Error> ended = endedError()) {
    Abandon();
    return done(std::move(*ended));
  }
  // The terms go into the file before it is made durable and moved under its id, so that the
  // item never shows without them.
  Result<std::string> trailer = EncodeItemTrailer(terms);
  if (!trailer.ok()) {
    Abandon();
    return done(trailer.error());
  }
  if (Result<void> written = writeGatheredAnd(trailer.value()); !written.ok()) {
    return done(written.error());
  }
  std::vector<char>().swap(gathered_);  // Nothing more comes to gather.
  if (store_.options_.Sync && ::fsync(file_.get()) != 0) {
    Error error = ioError("fsync", path_, errno);
    Abandon();
    return done(error);
  }
  if (file_.close() != 0) {
    Error error = ioError("close", path_, errno);
    Abandon();
    return done(error);
  }
  // The move never replaces: should a drawn id be in use already, another is drawn, and the
  // item under it stays untouched.
  std::string id;
  std::string destination;
  int error_number = EEXIST;
  for (int attempt = 0; attempt < 8 && error_number == EEXIST; ++attempt) {
    Result<std::string> drawn = NewItemId();
    if (!drawn.ok()) {
      Abandon();
      return done(drawn.error());
    }
    id = std::move(drawn).value();
    destination = store_.PathOf(id);
    error_number = MoveWithoutReplacing(path_, destination);
  }
  if (error_number != 0) {
    Error error = ioError("rename", destination, error_number);
    Abandon();
    return done(error);
  }
  path_.clear();
  store_.items_.fetch_add(1, std::memory_order_relaxed);
  if (store_.options_.Sync) {
    // The item is under its id; until the directory is on disk a crash could still lose it.
    if (Result<void> synced = store_.syncDirectory(); !synced.ok()) {
      if (::unlink(destination.c_str()) == 0) {
        store_.items_.fetch_sub(1, std::memory_order_relaxed);
      }
      return done(synced.error());
    }
  }
  done(std::move(id));
}

void DirectoryUpload::Abandon() {
  file_.close();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  std::vector<char>().swap(gathered_);
}

void DirectoryUpload::gather(std::span<const char> piece) {
  const std::size_t needed = gathered_.size() + piece.size();
  if (needed > gathered_.capacity()) {
    // Doubled as it fills, so that a trickle of bytes holds little, and never past a piece.
    gathered_.reserve(std::min(kPieceSize, std::max(needed, 2 * gathered_.capacity())));
  }
  gathered_.insert(gathered_.end(), piece.begin(), piece.end());
}

Result<void> DirectoryUpload::writeGatheredAnd(std::span<const char> more) {
  iovec parts[2];
  std::size_t count = 0;
  if (!gathered_.empty()) parts[count++] = {gathered_.data(), gathered_.size()};
  // writev only reads what it is given; its iovec is not const.
  if (!more.empty()) parts[count++] = {const_cast<char*>(more.data()), more.size()};
  if (int error_number = writeAll(file_.get(), {parts, count}); error_number != 0) {
    failed_ = ioError("write", path_, error_number);
    Abandon();
    return *failed_;
  }
  // The buffer is kept for the bytes to come: an upload that gathered a piece is likely to again.
  gathered_.clear();
  return {};
}

}  // namespace glimra::store
