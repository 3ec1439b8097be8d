#include "server/piece_pool.hpp"

#include <vector>

namespace glimra::server {

namespace {

// Piece buffers a thread keeps for later transfers; more are freed when their transfer ends.
constexpr std::size_t kPiecesKept = 16;

std::vector<std::unique_ptr<char[]>>& freePieces() {
  thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}

}  // namespace

PieceLease::PieceLease() {
  auto& pool = freePieces();
  if (pool.empty()) {
    piece_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
  } else {
    piece_ = std::move(pool.back());
    pool.pop_back();
  }
}

PieceLease::~PieceLease() {
  auto& pool = freePieces();
  if (pool.size() < kPiecesKept) pool.push_back(std::move(piece_));
}

}  // namespace glimra::server
