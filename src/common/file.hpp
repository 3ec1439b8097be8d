#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra {

// Error texts of the file operations name the operation, the path and the system's message, e.g.
// "open uploads/x: No such file or directory", so they can be shown to a user as they are.

// Formats the text of a failed system call on `path`, e.g. SystemErrorText("stat", "a", ENOENT).
std::string SystemErrorText(std::string_view operation, std::string_view path, int error_number);

// What stat() tells about a path, following symbolic links.
struct FileInfo {
  std::int64_t Size = 0;
  bool IsRegular = false;
  bool IsDirectory = false;
};

// Examines `path`. Fails with kNotFound when it does not exist, kIo for any other failure; the
// message is the "stat PATH: REASON" text.
Result<FileInfo> StatFile(const std::string& path);

// Reads the whole file at `path` in one go. Fails with kNotFound when it does not exist and kIo
// otherwise (a directory, no permission, a read error).
Result<std::string> ReadFile(const std::string& path);

// Opens `path` for writing with `flags` (O_CREAT and O_TRUNC or O_EXCL, as the caller wants),
// permission bits 0644 before the umask, and writes `contents` whole. A file that was created but
// could not be written completely is left to the caller to clean up.
Result<void> WriteFile(const std::string& path, std::string_view contents, int flags);

// How MoveWithoutReplacing gives a file its new name.
enum class MoveMethod {
  // renameat2(2) with RENAME_NOREPLACE, in one step; where the system or the file system has no
  // such rename, as kLinkThenUnlink.
  kRenameWhereAvailable,
  // link(2) to the new name, which fails when it exists, then unlink(2) of the old one.
  kLinkThenUnlink,
};

// Gives the file at `from` the name `to` (on the same file system) unless something is at `to`
// already, which is never replaced. Returns 0, or the errno of the failure: EEXIST when `to`
// exists. On a failure `from` is still there and `to` is as it was.
int MoveWithoutReplacing(const std::string& from, const std::string& to,
                         MoveMethod method = MoveMethod::kRenameWhereAvailable);

}  // namespace glimra
