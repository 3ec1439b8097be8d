#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/unique_fd.hpp"
#include "store/store.hpp"

namespace glimra::store {

// An item taken from the directory store: its file is already unlinked, and this is the only
// copy. A large item is read from the open file, which holds the body from offset 0 and may go on
// with the item's trailer, never read as part of it; its descriptor serves for sendfile. A small
// item was read whole when it was opened (see kSmallItemFileSize), and is served from memory,
// with no descriptor.
class DirectoryItem final : public TakenItem {
 public:
  // An item whose `size` bytes are read from `file`.
  DirectoryItem(UniqueFd file, std::int64_t size);
  // An item whose body is `body`, held in memory.
  explicit DirectoryItem(std::string body);

  std::int64_t Size() const override { return size_; }
  // The file's descriptor, or -1 for an item held in memory.
  int Descriptor() const override { return file_.get(); }
  void Read(std::span<char> buffer, Completion<std::size_t> done) override;

 private:
  UniqueFd file_;     // Closed for an item held in memory.
  std::string body_;  // The body of an item held in memory; empty otherwise.
  std::int64_t size_;
  std::int64_t offset_ = 0;
};

}  // namespace glimra::store
