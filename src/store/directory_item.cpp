/*
 * Hands out a taken item piece by piece, from memory or its open file, with offset_ carrying the
 * position from one read to the next.
 */
#include "store/directory_item.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file.hpp"

namespace glimra::store {

DirectoryItem::DirectoryItem(UniqueFd file, std::int64_t size)
    : file_(std::move(file)), size_(size) {}

// body_ is declared before size_, so it is already filled when its size is taken.
DirectoryItem::DirectoryItem(std::string body)
    : body_(std::move(body)), size_(static_cast<std::int64_t>(body_.size())) {}

void DirectoryItem::Read(std::span<char> buffer, Completion<std::size_t> done) {
  // Capped by what is left of size_, so a trailer after the body stays unread.
  std::size_t wanted = static_cast<std::size_t>(
      std::min<std::int64_t>(size_ - offset_, static_cast<std::int64_t>(buffer.size())));
  if (wanted == 0) return done(std::size_t{0});
  if (!file_) {
    std::memcpy(buffer.data(), body_.data() + offset_, wanted);
    offset_ += static_cast<std::int64_t>(wanted);
    return done(wanted);
  }
  while (true) {
    // An interrupted call is repeated at the same offset_, which moves only after success.
    ssize_t count = ::pread(file_.get(), buffer.data(), wanted, offset_);
    if (count >= 0) {
      offset_ += count;
      return done(static_cast<std::size_t>(count));
    }
    if (errno != EINTR) return done(Error::Io(SystemErrorText("read", "taken item", errno)));
  }
}

}  // namespace glimra::store
