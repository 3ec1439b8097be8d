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
#include "store/directory_item.hpp"
#include "store/directory_upload.hpp"
#include "store/item_file.hpp"
#include "store/item_id.hpp"
#include "store/item_trailer.hpp"
#include "store/proof_match.hpp"
#include "store/sweeper.hpp"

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

DirectoryStore::DirectoryStore(std::string directory) : directory_(std::move(directory)) {
  count();
}

DirectoryStore::DirectoryStore(std::string directory, Options options)
    : directory_(std::move(directory)), options_(options) {
  count();
}

DirectoryStore::~DirectoryStore() { StopSweeping(); }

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
    if (slash == std::string::npos) return count();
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

Result<void> DirectoryStore::counted(Result<void> unlinked) {
  if (unlinked.ok()) items_.fetch_sub(1, std::memory_order_relaxed);
  return unlinked;
}

Error DirectoryStore::removeExpired(const std::string& path, const struct stat& opened) {
  (void)counted(UnlinkItem(path, opened));
  return Error::NotFound("open " + path + ": the item has expired");
}

void DirectoryStore::Take(std::string_view id, std::string_view proof,
                          Completion<std::unique_ptr<TakenItem>> done) {
  std::string path = PathOf(id);
  Result<OpenedItem> opened = OpenItem(path, ItemReading::kWholeWhenSmall);
  if (!opened.ok()) return done(opened.error());
  OpenedItem& item = opened.value();
  const ItemTerms& terms = item.Contents.Terms;
  if (IsExpired(terms, std::chrono::system_clock::now())) {
    return done(removeExpired(path, item.Status));
  }
  if (!terms.Verifier.empty()) {
    if (ProofMatch match = MatchProof(proof, terms.Verifier); match != ProofMatch::kWhole) {
      return done(ProofRefused(match, "take " + path + ": the token does not match the item's"));
    }
  }
  if (Result<void> removed = counted(UnlinkItem(path, item.Status)); !removed.ok()) {
    return done(removed.error());
  }
  // A small item was read whole: its file is closed here, and its body served from memory.
  if (item.Contents.Body) {
    return done(std::unique_ptr<TakenItem>(
        std::make_unique<DirectoryItem>(std::move(*item.Contents.Body))));
  }
  done(std::unique_ptr<TakenItem>(
      std::make_unique<DirectoryItem>(std::move(item.File), item.Contents.BodySize)));
}

void DirectoryStore::Delete(std::string_view id, std::string_view proof, Completion<void> done) {
  std::string path = PathOf(id);
  Result<OpenedItem> opened = OpenItem(path, ItemReading::kTerms);
  if (!opened.ok()) return done(opened.error());
  OpenedItem& item = opened.value();
  const ItemTerms& terms = item.Contents.Terms;
  if (IsExpired(terms, std::chrono::system_clock::now())) {
    return done(removeExpired(path, item.Status));
  }
  if (terms.Verifier.empty()) {
    return done(Error::Forbidden("delete " + path + ": the item has no token to delete it with"));
  }
  if (ProofMatch match = MatchProof(proof, terms.Verifier); match != ProofMatch::kWhole) {
    return done(ProofRefused(match, "delete " + path + ": the token does not match the item's"));
  }
  done(counted(UnlinkItem(path, item.Status)));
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
    bool expired = now - modified > ttl;
    if (!expired && IsItemId(name)) expired = ItemHasExpired(path, status, now);
    if (expired && ::unlink(path.c_str()) == 0) {
      swept_.fetch_add(1, std::memory_order_relaxed);
      if (IsItemId(name)) items_.fetch_sub(1, std::memory_order_relaxed);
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

void DirectoryStore::count() const {
  std::vector<std::string> names;
  if (!listDirectory(directory_.empty() ? std::string(".") : directory_, names)) {
    counted_.store(false);
    return;
  }
  items_.store(static_cast<std::int64_t>(std::count_if(names.begin(), names.end(), IsItemId)));
  counted_.store(true);
}

std::optional<std::int64_t> DirectoryStore::CountItems() const {
  // Opened as a listing would begin, and no more: the count is only as good as the directory.
  std::string path = directory_.empty() ? "." : directory_;
  if (!UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    counted_.store(false);
    return std::nullopt;
  }
  if (!counted_.load()) count();
  if (!counted_.load()) return std::nullopt;
  // Another daemon on the directory may take what this one counted.
  return std::max<std::int64_t>(items_.load(std::memory_order_relaxed), 0);
}

std::optional<StoreFigures> DirectoryStore::Figures() const {
  return StoreFigures{.ItemsStored = CountItems(), .SweepRemovals = SweepRemovals()};
}

void DirectoryStore::StartSweeping(std::chrono::nanoseconds ttl,
                                   std::chrono::nanoseconds interval) {
  sweeper_.reset();
  sweeper_ = std::make_unique<Sweeper>(
      [this, ttl] { Sweep(ttl, std::chrono::system_clock::now()); }, interval);
}

void DirectoryStore::StopSweeping() { sweeper_.reset(); }

}  // namespace glimra::store
