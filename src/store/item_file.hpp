#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "store/store.hpp"

namespace glimra::store {

// The terms of an item's file and the length of its body: no terms and all of it for a file
// without a trailer.
struct ItemFile {
  ItemTerms Terms;
  std::int64_t BodySize = 0;
};

// Reads the terms of the regular file `file` of `size` bytes at `path`. Fails with kIo when the
// tail cannot be read or is no trailer.
Result<ItemFile> ReadItemFile(int file, std::int64_t size, const std::string& path);

// An item opened for a take or a delete, with what was learnt of it before anything is removed.
struct OpenedItem {
  UniqueFd File;
  struct stat Status {};
  ItemFile Contents;
};

// Opens the item at `path` and reads its terms. Fails with kNotFound when there is none (or it
// was taken meanwhile) and with kIo when what is there is no item of one name or its trailer
// cannot be read or makes no sense; nothing is changed either way.
Result<OpenedItem> OpenItem(const std::string& path);

// Removes the name of the item opened with `opened` as its status. Fails with kNotFound when the
// name has gone meanwhile, and with kIo when it names another file now or cannot be removed.
// Of all who opened the item, whichever daemon or host they run on, only one removes its name.
Result<void> UnlinkItem(const std::string& path, const struct stat& opened);

// Whether the item file at `path`, found by `entry` (its lstat), has a trailer whose expiry has
// come by `now`. False for anything that cannot be opened or read, or is no longer that entry.
bool ItemHasExpired(const std::string& path, const struct stat& entry,
                    std::chrono::system_clock::time_point now);

}  // namespace glimra::store
