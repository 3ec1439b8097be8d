#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "store/item_trailer.hpp"
#include "store/store.hpp"

namespace glimra::store {

// The largest item file a take reads whole when it opens it: a body of up to 16 KiB and its
// trailer. Such a take costs one read, and its body is then served from memory. The bound is the
// server's own for items it copies into its reply through Read; a larger item it sends from the
// file's descriptor (sendfile), so reading that whole would only add a copy. Holding one such
// file costs at most 16 KiB per take in flight, a quarter of the piece a larger take holds.
inline constexpr std::int64_t kSmallItemFileSize =
    std::int64_t{16} * 1024 + static_cast<std::int64_t>(kItemTrailerSize);

// How much of an item's file is read when it is opened.
enum class ItemReading {
  kTerms,           // The trailer alone.
  kWholeWhenSmall,  // The whole file when it is no larger than kSmallItemFileSize, in one read.
};

// The terms of an item's file and the length of its body: no terms and all of it for a file
// without a trailer.
struct ItemFile {
  ItemTerms Terms;
  std::int64_t BodySize = 0;
  // The body, when the whole file was read; nothing when only its trailer was.
  std::optional<std::string> Body;
};

// Reads the terms of the regular file `file` of `size` bytes at `path`, and with
// ItemReading::kWholeWhenSmall the body of a small one. Fails with kIo when the file cannot be
// read or its tail is no trailer.
Result<ItemFile> ReadItemFile(int file, std::int64_t size, const std::string& path,
                              ItemReading reading);

// An item opened for a take or a delete, with what was learnt of it before anything is removed.
struct OpenedItem {
  UniqueFd File;
  struct stat Status {};
  ItemFile Contents;
};

// Opens the item at `path` and reads its terms, and its body as `reading` says. Fails with
// kNotFound when there is none (or it was taken meanwhile) and with kIo when what is there is no
// item of one name or its trailer cannot be read or makes no sense; nothing is changed either way.
Result<OpenedItem> OpenItem(const std::string& path, ItemReading reading);

// Removes the name of the item opened with `opened` as its status. Fails with kNotFound when the
// name has gone meanwhile, and with kIo when it names another file now or cannot be removed.
// Of all who opened the item, whichever daemon or host they run on, only one removes its name.
Result<void> UnlinkItem(const std::string& path, const struct stat& opened);

// Whether the item file at `path`, found by `entry` (its lstat), has a trailer whose expiry has
// come by `now`. False for anything that cannot be opened or read, or is no longer that entry.
bool ItemHasExpired(const std::string& path, const struct stat& entry,
                    std::chrono::system_clock::time_point now);

}  // namespace glimra::store
