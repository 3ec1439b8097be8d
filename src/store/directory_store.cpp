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

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "store/item_id.hpp"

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
    while (!piece.empty()) {
      ssize_t count = ::write(file_.get(), piece.data(), piece.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return done(ioError("write", path_, errno));
      }
      piece = piece.subspan(static_cast<std::size_t>(count));
    }
    done(Result<void>());
  }

  void Commit(Completion<std::string> done) override {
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
  const DirectoryStore& store_;
  std::string path_;  // Empty once committed or abandoned.
  UniqueFd file_;
};

namespace {

// A taken item: the open descriptor of a file that is already unlinked.
class DirectoryItem final : public TakenItem {
 public:
  DirectoryItem(UniqueFd file, std::int64_t size) : file_(std::move(file)), size_(size) {}

  std::int64_t Size() const override { return size_; }
  int Descriptor() const override { return file_.get(); }

  void Read(std::span<char> buffer, Completion<std::size_t> done) override {
    while (true) {
      ssize_t count = ::read(file_.get(), buffer.data(), buffer.size());
      if (count >= 0) return done(static_cast<std::size_t>(count));
      if (errno != EINTR) return done(Error::Io(SystemErrorText("read", "taken item", errno)));
    }
  }

 private:
  UniqueFd file_;
  std::int64_t size_;
};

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

void DirectoryStore::Take(std::string_view id, Completion<std::unique_ptr<TakenItem>> done) {
  std::string path = PathOf(id);
  // Never followed or waited on: a link is refused by O_NOFOLLOW, and a FIFO opens at once with
  // O_NONBLOCK and is then refused for its type. What is refused stays where it is, untouched.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return done(Error::NotFound(SystemErrorText("open", path, errno)));
    return done(ioError("open", path, errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return done(ioError("read", path, errno));
  if (S_ISDIR(status.st_mode)) return done(ioError("read", path, EISDIR));
  if (!S_ISREG(status.st_mode)) return done(ioError("read", path, EINVAL));
  // No name left: another taker removed it between our open and our look.
  if (status.st_nlink == 0) return done(Error::NotFound("open " + path + ": taken meanwhile"));
  // The store makes every item with a single name; one with more would outlive its take.
  if (status.st_nlink > 1) return done(Error::Io("read " + path + ": the file has other names"));

  // The unlink is the exclusive step: of the takers that opened the item, whichever daemon or
  // host they run on, only one can remove its name; the others find it gone and answer as for a
  // take of an id that was never stored.
  //
  // The name removed must be the one of the file opened above. Once an item's name is removed,
  // no new file appears under that id: an upload's commit never replaces, and it draws a fresh
  // random id of 122 bits each time. So between our open and our unlink the entry under the id
  // can only have gone (another taker won, and our unlink fails with ENOENT), and when our
  // unlink succeeds it removed the file we hold. Only a hand from outside the store could put
  // another file there; the look just before the unlink refuses that case, leaving both files
  // alone, and narrows what is left to that look and the unlink. The name count is not checked
  // after the unlink: a network file system keeps an unlinked file that is still open under a
  // hidden name until it is closed, so the count need not fall to zero.
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return done(Error::NotFound(SystemErrorText("stat", path, errno)));
    return done(ioError("stat", path, errno));
  }
  if (entry.st_ino != status.st_ino || entry.st_dev != status.st_dev) {
    return done(Error::Io("read " + path + ": the entry changed while it was being taken"));
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return done(Error::NotFound(SystemErrorText("unlink", path, errno)));
    return done(ioError("unlink", path, errno));
  }
  done(std::unique_ptr<TakenItem>(
      std::make_unique<DirectoryItem>(std::move(file), static_cast<std::int64_t>(status.st_size))));
}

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
    if (now - modified > ttl && ::unlink(path.c_str()) == 0) {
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
