#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::server {

// Whether `text` has the form of an item id: 36 characters, "-" at offsets 8, 13, 18 and 23, and a
// lower-case hexadecimal digit everywhere else.
bool IsItemId(std::string_view text);

// Draws a random version-4 UUID in canonical lower-case form from the system's secure random
// source. Fails with kInternal only when that source fails.
Result<std::string> NewItemId();

// The storage directory: one file per item, named by its id. Files being written or taken carry
// names that are never in item-id form, so no request can reach them. Safe to share between
// threads and between processes using the same directory.
class ItemStore {
 public:
  // `directory` may be empty, meaning the working directory.
  explicit ItemStore(std::string directory) : directory_(std::move(directory)) {}

  // Stores `body` as a new item and returns its id. The item appears under its id only once it is
  // complete. Fails with kInternal when no id can be drawn, and with kIo when the file cannot be
  // written (the message names the operation, the path and the reason); nothing is left behind.
  Result<std::string> Store(std::string_view body) const;

  // Takes the item `id` out of the store: returns its bytes and deletes it. Of concurrent takes of
  // one id exactly one succeeds. Fails with kNotFound when no such item exists, and with kIo when
  // it exists but cannot be read, in which case it is left in place.
  Result<std::string> Take(std::string_view id) const;

  // The path of an entry of the directory.
  std::string PathOf(std::string_view name) const;

 private:
  std::string directory_;
};

}  // namespace glimra::server
