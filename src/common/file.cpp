#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.hpp"

namespace glimra {

std::string SystemErrorText(std::string_view operation, std::string_view path, int error_number) {
  std::string text;
  text.reserve(operation.size() + path.size() + 48);
  text.append(operation).append(" ").append(path).append(": ").append(std::strerror(error_number));
  return text;
}

namespace {

Error fileError(std::string_view operation, const std::string& path, int error_number) {
  std::string message = SystemErrorText(operation, path, error_number);
  return error_number == ENOENT ? Error::NotFound(std::move(message))
                                : Error::Io(std::move(message));
}

}  // namespace

Result<FileInfo> StatFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fileError("stat", path, errno);
  return FileInfo{static_cast<std::int64_t>(status.st_size), S_ISREG(status.st_mode),
                  S_ISDIR(status.st_mode)};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fileError("open", path, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fileError("read", path, errno);
  if (S_ISDIR(status.st_mode)) return fileError("read", path, EISDIR);

  // Size the buffer once from the file's size, and still read to the end in case it grew.
  std::string contents;
  contents.resize(status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0);
  std::size_t filled = 0;
  while (true) {
    if (filled == contents.size()) contents.resize(contents.size() + 4096);
    ssize_t count = ::read(file.get(), contents.data() + filled, contents.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  contents.resize(filled);
  return contents;
}

Result<void> WriteFile(const std::string& path, std::string_view contents, int flags) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644));
  if (!file) return fileError("open", path, errno);
  while (!contents.empty()) {
    ssize_t count = ::write(file.get(), contents.data(), contents.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    contents.remove_prefix(static_cast<std::size_t>(count));
  }
  if (file.close() != 0) return fileError("close", path, errno);
  return {};
}

int MoveWithoutReplacing(const std::string& from, const std::string& to, MoveMethod method) {
#ifdef RENAME_NOREPLACE
  if (method == MoveMethod::kRenameWhereAvailable) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // A kernel or a file system without the flag (some network file systems) says so with one of
    // these; any other failure is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return errno;
    }
  }
#else
  (void)method;
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Both names would lead to the file: the new one is taken back, so that the move either
    // happened whole or not at all.
    int error_number = errno;
    ::unlink(to.c_str());
    return error_number;
  }
  return 0;
}

}  // namespace glimra
