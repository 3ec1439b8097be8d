#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace glimra::client {

// Where a kept file ended up.
struct SavedAs {
  std::string Name;  // The name it has now, relative to the directory it was made in.
  // Why the wanted name could not be used, when the file was kept under a fallback name instead.
  std::optional<std::string> Refused;
};

// A private file that a download is written to before anyone may see it: created with O_EXCL and
// mode 0600 under a fresh name, removed again when dropped before `Keep` (or, after `Unlink`, as
// soon as its descriptor closes). Move-only.
class PrivateFile {
 public:
  // Creates `directory`/`prefix` followed by six random characters. Fails with kIo and the
  // "open NAME: REASON" text when the directory takes no new file.
  static Result<PrivateFile> Create(const std::string& directory, std::string_view prefix);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  // Appends `bytes`. Fails with kIo ("write NAME: REASON"), e.g. for a full disk or a file-size
  // limit.
  Result<void> Write(std::string_view bytes);

  // Empties the file and starts writing it from the beginning again.
  Result<void> Truncate();

  // Moves the read and write position to the start; `Read` then gives the bytes written.
  Result<void> Rewind();
  // Reads the next bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<char> buffer);

  // Removes the name at once; the file lives on through the descriptor until it is dropped.
  void Unlink();

  // Makes the file visible: flushes it to disk, gives it the mode 0600 whatever the umask, and
  // renames it to `name` in its directory, which replaces a file or symbolic link of that name in
  // one step (a link is never followed), so that the contents under `name` are never readable by
  // others, not even for a moment. When `name` cannot be used (a directory there, too long, not
  // permitted, a NUL byte in it), the file goes to a fresh name "downloaded_drop-" and six random
  // characters instead, and `SavedAs::Refused` says why. Fails with kIo when the file can be kept
  // under no name; it is removed then.
  Result<SavedAs> Keep(const std::string& name);

 private:
  PrivateFile(std::string directory, std::string path, UniqueFd file)
      : directory_(std::move(directory)), path_(std::move(path)), file_(std::move(file)) {}

  std::string directory_;
  std::string path_;  // Empty once the file was kept or unlinked.
  UniqueFd file_;
};

}  // namespace glimra::client
