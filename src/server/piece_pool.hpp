#pragma once

// The piece buffers in which bodies move between a connection and the store, lent by a pool of
// the calling thread.

#include <cstddef>
#include <memory>

#include "common/drop_facts.hpp"

namespace glimra::server {

// The piece in which bodies move between the socket and the store: the drop's piece.
using glimra::kPieceSize;

// A piece buffer of kPieceSize bytes lent by the pool of the thread: the sessions of one event
// loop share a few, so memory follows the transfers in flight, and a busy loop allocates none.
// The lease gives the buffer back when it ends; the pool keeps a few and frees the rest. Not
// copyable; a lease is ended on the thread that took it.
class PieceLease {
 public:
  PieceLease();
  PieceLease(const PieceLease&) = delete;
  PieceLease& operator=(const PieceLease&) = delete;
  ~PieceLease();

  char* Data() const { return piece_.get(); }

 private:
  std::unique_ptr<char[]> piece_;
};

}  // namespace glimra::server
