#include "client/saved_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/file.hpp"

namespace glimra::client {
namespace {

constexpr std::string_view kFallbackPrefix = "downloaded_drop-";

// Returns the part of `path` after `directory` + "/", the name a user knows the file by.
std::string_view nameIn(std::string_view path, const std::string& directory) {
  return path.substr(directory.size() + 1);
}

// Creates a fresh file from a template ending in six "X" with O_EXCL and mode 0600; fills in the
// template.
UniqueFd createExclusive(std::string& path_template) {
  return UniqueFd(::mkostemp(path_template.data(), O_CLOEXEC));
}

}  // namespace

Result<PrivateFile> PrivateFile::Create(const std::string& directory, std::string_view prefix) {
  std::string path = directory + "/" + std::string(prefix) + "XXXXXX";
  UniqueFd file = createExclusive(path);
  if (!file) {
    return Error::Io(SystemErrorText("open", nameIn(path, directory), errno));
  }
  return PrivateFile(directory, std::move(path), std::move(file));
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      path_(std::exchange(other.path_, std::string())),
      file_(std::move(other.file_)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    Unlink();
    directory_ = std::move(other.directory_);
    path_ = std::exchange(other.path_, std::string());
    file_ = std::move(other.file_);
  }
  return *this;
}

PrivateFile::~PrivateFile() { Unlink(); }

void PrivateFile::Unlink() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
}

Result<void> PrivateFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(file_.get(), bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return Error::Io(
          SystemErrorText("write", path_.empty() ? "spool" : nameIn(path_, directory_), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

Result<void> PrivateFile::Truncate() {
  if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) {
    return Error::Io(SystemErrorText("truncate", nameIn(path_, directory_), errno));
  }
  return {};
}

Result<void> PrivateFile::Rewind() {
  if (::lseek(file_.get(), 0, SEEK_SET) != 0)
    return Error::Io(SystemErrorText("seek", "spool", errno));
  return {};
}

Result<std::size_t> PrivateFile::Read(std::span<char> buffer) {
  while (true) {
    ssize_t count = ::read(file_.get(), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return Error::Io(SystemErrorText("read", "spool", errno));
  }
}

Result<SavedAs> PrivateFile::Keep(const std::string& name) {
  const std::string temporary_name(nameIn(path_, directory_));
  // Set again rather than trusted from creation: a umask such as 0277 takes bits off the 0600
  // that mkostemp asks for.
  if (::fsync(file_.get()) != 0 || ::fchmod(file_.get(), 0600) != 0) {
    return Error::Io(SystemErrorText("write", temporary_name, errno));
  }

  SavedAs saved{name, std::nullopt};
  if (name.find('\0') != std::string::npos) {
    saved.Refused = "the name holds a NUL byte";
  } else if (::rename(path_.c_str(), (directory_ + "/" + name).c_str()) == 0) {
    path_.clear();
    return saved;
  } else {
    saved.Refused = SystemErrorText("rename", name, errno);
  }

  // A fresh name that nothing else can hold: the empty file made for it is replaced at once.
  std::string fallback = directory_ + "/" + std::string(kFallbackPrefix) + "XXXXXX";
  UniqueFd placeholder = createExclusive(fallback);
  if (!placeholder || ::rename(path_.c_str(), fallback.c_str()) != 0) {
    int error_number = errno;
    if (placeholder) (void)::unlink(fallback.c_str());
    return Error::Io(*saved.Refused + "; " +
                     SystemErrorText("rename", nameIn(fallback, directory_), error_number));
  }
  path_.clear();
  saved.Name = nameIn(fallback, directory_);
  return saved;
}

}  // namespace glimra::client
