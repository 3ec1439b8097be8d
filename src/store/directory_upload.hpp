#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "store/store.hpp"

namespace glimra::store {

class DirectoryStore;

// An upload written to a private file of the directory store, which moves it under its id when
// it is committed.
//
// The server appends whatever each read of the socket gave, and behind a reverse proxy those are
// many small pieces, so an upload does not write each one. It gathers pieces smaller than
// kPieceSize in memory while they fit in kPieceSize; a piece that does not fit, or is that large
// itself, is written straight from the caller's memory, in one call (writev) after the bytes
// gathered before it; and the commit writes what is gathered together with the item's trailer. So
// an upload costs at most one write per kPieceSize of bytes and one to commit, and holds at most
// kPieceSize bytes, in a buffer that grows with what was gathered. A write that fails fails the
// append or the commit that made it, even for bytes an earlier append handed in, and abandons the
// upload: nothing of it is left, and every later append and the commit fail with the same error.
class DirectoryUpload final : public Upload {
 public:
  // Writes to `file`, created at `path` in `store`'s directory.
  DirectoryUpload(DirectoryStore& store, std::string path, UniqueFd file);
  ~DirectoryUpload() override;

  void Append(std::span<const char> piece, Completion<void> done) override;
  void Commit(const ItemTerms& terms, Completion<std::string> done) override;
  void Abandon() override;

 private:
  // Keeps `piece` after the bytes gathered so far, which with it are no more than kPieceSize.
  void gather(std::span<const char> piece);
  // Writes the gathered bytes and then `more`, in one call unless the file takes less, and empties
  // the buffer. A failure abandons the upload and is kept for every later call.
  Result<void> writeGatheredAnd(std::span<const char> more);
  // The error of an upload that failed, was abandoned or was committed; nothing while it goes on.
  std::optional<Error> endedError() const;

  DirectoryStore& store_;
  std::string path_;  // Empty once committed or abandoned.
  UniqueFd file_;
  std::vector<char> gathered_;  // Bytes appended but not yet written; capacity <= kPieceSize.
  std::optional<Error> failed_;
};

}  // namespace glimra::store
