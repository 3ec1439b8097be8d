#include "store/directory_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/constant_time.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "store/item_id.hpp"
#include "store/item_trailer.hpp"

namespace glimra::store {
namespace {

// A private name for a file in flight: it starts with a dot, so it is never in item-id form, and
// its random part is drawn like an item id, so it is unique among all daemons on the directory,
// whatever their process ids, namespaces or hosts. Files are created under it with O_EXCL, so
// even a repeated draw never takes over another's file. Fails with kInternal when the random
// source fails.
Result<std::string> privateName(std::string_view purpose) {
  Result<std::string> random = NewItemId();
  if (!random.ok()) return random.error();
  std::string name(".");
  name.append(purpose).append("-").append(random.value());
  return name;
}

Error ioError(std::string_view operation, std::string_view path, int error_number) {
  return Error::Io(SystemErrorText(operation, path, error_number));
}

}  // namespace

// An upload written to a private file of the directory.
class DirectoryUpload final : public Upload {
 public:
  DirectoryUpload(const DirectoryStore& store, std::string path, UniqueFd file)
      : store_(store), path_(std::move(path)), file_(std::move(file)) {}
  ~DirectoryUpload() override { Abandon(); }

  void Append(std::span<const char> piece, Completion<void> done) override {
    done(writeAll(piece));
  }

  void Commit(const ItemTerms& terms, Completion<std::string> done) override {
    // The terms go into the file before it is made durable and moved under its id, so that the
    // item never shows without them.
    Result<std::string> trailer = EncodeItemTrailer(terms);
    if (!trailer.ok()) {
      Abandon();
      return done(trailer.error());
    }
    if (Result<void> written = writeAll(trailer.value()); !written.ok()) {
      Abandon();
      return done(written.error());
    }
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
    if (store_.options_.Sync) {
      // The item is under its id; until the directory is on disk a crash could still lose it.
      if (Result<void> synced = store_.syncDirectory(); !synced.ok()) {
        ::unlink(destination.c_str());
        return done(synced.error());
      }
    }
    done(std::move(id));
  }

  void Abandon() override {
    file_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  Result<void> writeAll(std::span<const char> bytes) {
    while (!bytes.empty()) {
      ssize_t count = ::write(file_.get(), bytes.data(), bytes.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return ioError("write", path_, errno);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
  }

  const DirectoryStore& store_;
  std::string path_;  // Empty once committed or abandoned.
  UniqueFd file_;
};

namespace {

// A taken item: the open descriptor of a file that is already unlinked. The file holds the body
// from offset 0, and may go on with the item's trailer, which is never read as part of it.
class DirectoryItem final : public TakenItem {
 public:
  DirectoryItem(UniqueFd file, std::int64_t size) : file_(std::move(file)), size_(size) {}

  std::int64_t Size() const override { return size_; }
  int Descriptor() const override { return file_.get(); }

  void Read(std::span<char> buffer, Completion<std::size_t> done) override {
    std::size_t wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(size_ - offset_, static_cast<std::int64_t>(buffer.size())));
    if (wanted == 0) return done(std::size_t{0});
    while (true) {
      ssize_t count = ::pread(file_.get(), buffer.data(), wanted, offset_);
      if (count >= 0) {
        offset_ += count;
        return done(static_cast<std::size_t>(count));
      }
      if (errno != EINTR) return done(Error::Io(SystemErrorText("read", "taken item", errno)));
    }
  }

 private:
  UniqueFd file_;
  std::int64_t size_;
  std::int64_t offset_ = 0;
};

// Reads the last bytes of the regular file `file` of `size` bytes where its trailer would be: all
// of them, or the whole file when it is shorter.
Result<std::string> readTail(int file, std::int64_t size, const std::string& path) {
  std::int64_t length = std::min<std::int64_t>(size, static_cast<std::int64_t>(kItemTrailerSize));
  std::string tail(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < tail.size()) {
    ssize_t count = ::pread(file, tail.data() + filled, tail.size() - filled,
                            size - length + static_cast<std::int64_t>(filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ioError("read", path, errno);
    if (count == 0) return Error::Io("read " + path + ": the file ended early");
    filled += static_cast<std::size_t>(count);
  }
  return tail;
}

// The terms of the regular file `file` of `size` bytes at `path`, and the length of its body:
// no terms and all of it for a file without a trailer. Fails with kIo when the tail cannot be
// read or is no trailer.
struct ItemFile {
  ItemTerms Terms;
  std::int64_t BodySize = 0;
};
Result<ItemFile> readItemFile(int file, std::int64_t size, const std::string& path) {
  Result<std::string> tail = readTail(file, size, path);
  if (!tail.ok()) return tail.error();
  Result<std::optional<ItemTerms>> terms = DecodeItemTrailer(tail.value());
  if (!terms.ok()) return Error::Io("read " + path + ": " + terms.error().Message);
  if (!terms.value()) return ItemFile{{}, size};
  return ItemFile{std::move(*terms.value()), size - static_cast<std::int64_t>(kItemTrailerSize)};
}

// The names in `directory`, sorted; false when it cannot be listed.
bool listDirectory(const std::string& directory, std::vector<std::string>& names) {
  if (directory.empty()) return false;
  struct DirectoryCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory.c_str()));
  if (!listing) return false;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

std::string DirectoryStore::PathOf(std::string_view name) const {
  std::string path;
  path.reserve(directory_.size() + 1 + name.size());
  if (!directory_.empty()) {
    path = directory_;
    if (path.back() != '/') path.push_back('/');
  }
  path.append(name);
  return path;
}

void DirectoryStore::CreateDirectory() const {
  if (directory_.empty()) return;
  struct stat status {};
  if (::stat(directory_.c_str(), &status) == 0) {
    // An existing directory keeps its mode, but the operator hears when others can list the ids.
    if (S_ISDIR(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      char mode[8];
      (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      LogLine("Storage directory " + Printable(directory_) +
              " can be listed by other users (mode " + mode + ")");
    }
    return;
  }
  if (errno != ENOENT) return;
  // Missing parents are made as usual; the storage directory itself is for the daemon alone.
  for (std::size_t slash = directory_.find('/', 1);; slash = directory_.find('/', slash + 1)) {
    std::string prefix = directory_.substr(0, slash);
    mode_t mode = slash == std::string::npos ? 0700 : 0755;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

Result<void> DirectoryStore::syncDirectory() const {
  std::string path = directory_.empty() ? "." : directory_;
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return ioError("open", path, errno);
  if (::fsync(directory.get()) != 0) return ioError("fsync", path, errno);
  return {};
}

bool DirectoryStore::hasRoom() {
  if (options_.MinFreeSpace == 0) return true;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  if (room_checked_at_.exchange(now, std::memory_order_relaxed) != now) {
    struct statvfs usage {};
    std::string path = directory_.empty() ? "." : directory_;
    if (::statvfs(path.c_str(), &usage) == 0) {
      std::uint64_t free_bytes =
          static_cast<std::uint64_t>(usage.f_bavail) * static_cast<std::uint64_t>(usage.f_frsize);
      room_.store(free_bytes >= options_.MinFreeSpace, std::memory_order_relaxed);
    }
  }
  return room_.load(std::memory_order_relaxed);
}

namespace {
Error noRoom() {
  return Error::Unavailable(
      "the storage file system has less free space than allowed (min_free_space): new uploads "
      "are refused");
}
}  // namespace

void DirectoryStore::BeginUpload(Completion<std::unique_ptr<Upload>> done) {
  if (!hasRoom()) return done(noRoom());
  // Written under a private name and renamed when complete, so that a crash or a full disk never
  // leaves a truncated item under an id. A name in use already is never taken over.
  std::string path;
  UniqueFd file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    Result<std::string> name = privateName("upload");
    if (!name.ok()) return done(name.error());
    path = PathOf(name.value());
    file = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) break;
  }
  if (!file) return done(ioError("open", path, errno));
  done(std::unique_ptr<Upload>(
      std::make_unique<DirectoryUpload>(*this, std::move(path), std::move(file))));
}

namespace {

// An item opened for a take or a delete, with what was learnt of it before anything is removed.
struct OpenedItem {
  UniqueFd File;
  struct stat Status {};
  ItemFile Contents;
};

// Opens the item at `path` and reads its terms. Fails with kNotFound when there is none (or it
// was taken meanwhile) and with kIo when what is there is no item of one name or its trailer
// cannot be read or makes no sense; nothing is changed either way.
Result<OpenedItem> openItem(const std::string& path) {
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
      readItemFile(item.File.get(), static_cast<std::int64_t>(status.st_size), path);
  if (!contents.ok()) return contents.error();
  item.Contents = std::move(contents).value();
  return item;
}

// Removes the name of the item opened with `opened` as its status. Fails with kNotFound when the
// name has gone meanwhile, and with kIo when it names another file now or cannot be removed.
//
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
Result<void> unlinkItem(const std::string& path, const struct stat& opened) {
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

// The answer for an item found past its expiry: it is removed, and was never there. Should the
// unlink fail, the item is still not handed out, and a later sweep or take tries again.
Error removeExpired(const std::string& path, const struct stat& opened) {
  (void)unlinkItem(path, opened);
  return Error::NotFound("open " + path + ": the item has expired");
}

}  // namespace

void DirectoryStore::Take(std::string_view id, std::string_view proof,
                          Completion<std::unique_ptr<TakenItem>> done) {
  std::string path = PathOf(id);
  Result<OpenedItem> opened = openItem(path);
  if (!opened.ok()) return done(opened.error());
  OpenedItem& item = opened.value();
  const ItemTerms& terms = item.Contents.Terms;
  if (IsExpired(terms, std::chrono::system_clock::now())) {
    return done(removeExpired(path, item.Status));
  }
  if (!terms.Verifier.empty() && !EqualInConstantTime(proof, terms.Verifier)) {
    return done(Error::Forbidden("take " + path + ": the token does not match the item's"));
  }
  if (Result<void> removed = unlinkItem(path, item.Status); !removed.ok()) {
    return done(removed.error());
  }
  done(std::unique_ptr<TakenItem>(
      std::make_unique<DirectoryItem>(std::move(item.File), item.Contents.BodySize)));
}

void DirectoryStore::Delete(std::string_view id, std::string_view proof, Completion<void> done) {
  std::string path = PathOf(id);
  Result<OpenedItem> opened = openItem(path);
  if (!opened.ok()) return done(opened.error());
  OpenedItem& item = opened.value();
  const ItemTerms& terms = item.Contents.Terms;
  if (IsExpired(terms, std::chrono::system_clock::now())) {
    return done(removeExpired(path, item.Status));
  }
  if (terms.Verifier.empty()) {
    return done(Error::Forbidden("delete " + path + ": the item has no token to delete it with"));
  }
  if (!EqualInConstantTime(proof, terms.Verifier)) {
    return done(Error::Forbidden("delete " + path + ": the token does not match the item's"));
  }
  done(unlinkItem(path, item.Status));
}

namespace {

// Whether the item file at `path`, found by `entry` (its lstat), has a trailer whose expiry has
// come by `now`. False for anything that cannot be opened or read, or is no longer that entry.
bool itemHasExpired(const std::string& path, const struct stat& entry,
                    std::chrono::system_clock::time_point now) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_ino != entry.st_ino || status.st_dev != entry.st_dev) {
    return false;
  }
  Result<ItemFile> contents =
      readItemFile(file.get(), static_cast<std::int64_t>(status.st_size), path);
  return contents.ok() && IsExpired(contents.value().Terms, now);
}

}  // namespace

void DirectoryStore::Sweep(std::chrono::nanoseconds ttl,
                           std::chrono::system_clock::time_point now) {
  std::vector<std::string> names;
  if (!listDirectory(directory_, names)) return;
  for (const std::string& name : names) {
    // Only what the daemon made: items, and the private files of uploads and health checks that
    // a stopped daemon left behind (and of takes, which daemons of earlier versions made). Whatever
    // else an operator keeps here stays.
    if (!IsItemId(name) && !name.starts_with(".upload-") && !name.starts_with(".take-") &&
        !name.starts_with(".check-")) {
      continue;
    }
    std::string path = PathOf(name);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    bool expired = now - modified > ttl;
    if (!expired && IsItemId(name)) expired = itemHasExpired(path, status, now);
    if (expired && ::unlink(path.c_str()) == 0) {
      swept_.fetch_add(1, std::memory_order_relaxed);
      LogLine("Expired and removed: " + Printable(name));
    }
  }
}

void DirectoryStore::Check(Completion<void> done) {
  Result<std::string> name = privateName("check");
  if (!name.ok()) return done(Error::Unavailable(name.error().Message));
  std::string path = PathOf(name.value());
  UniqueFd probe(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!probe) {
    return done(Error::Unavailable(SystemErrorText("open", path, errno)));
  }
  probe.close();
  if (::unlink(path.c_str()) != 0) {
    return done(Error::Unavailable(SystemErrorText("unlink", path, errno)));
  }
  // Healthy only while uploads are taken: a daemon that refuses every one is no use.
  if (!hasRoom()) return done(noRoom());
  done(Result<void>());
}

std::optional<std::int64_t> DirectoryStore::CountItems() const {
  std::vector<std::string> names;
  if (!listDirectory(directory_.empty() ? std::string(".") : directory_, names)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::count_if(names.begin(), names.end(), IsItemId));
}

}  // namespace glimra::store
