#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/stream.hpp"

namespace glimra {

// A connection's stream in memory: what the peer sends is given whole at the start and handed out
// in pieces of the given sizes (then as much as is asked for), followed by the end of the stream;
// what the server sends is collected. Never "not now", so a session over it never waits.
class MemoryStream final : public server::Stream {
 public:
  explicit MemoryStream(std::string input, std::vector<std::size_t> piece_sizes = {})
      : input_(std::move(input)), piece_sizes_(std::move(piece_sizes)) {}

  ssize_t Receive(std::span<char> into) override {
    std::size_t count = std::min(into.size(), input_.size() - read_);
    if (next_piece_ < piece_sizes_.size()) {
      count = std::min(count, std::max<std::size_t>(piece_sizes_[next_piece_++], 1));
    }
    std::memcpy(into.data(), input_.data() + read_, count);
    read_ += count;
    return static_cast<ssize_t>(count);
  }

  // Never waits: the input is all there.
  boost::asio::awaitable<Reception> ReceiveWhenReady(std::span<char> into) override {
    co_return Reception{Receive(into), 0};
  }

  ssize_t Send(std::string_view bytes, bool) override {
    if (shut_) {
      errno = EPIPE;
      return -1;
    }
    output_.append(bytes);
    return static_cast<ssize_t>(bytes.size());
  }

  ssize_t SendFile(int file, off_t& offset, std::size_t count) override {
    std::array<char, 65536> piece;
    ssize_t got = ::pread(file, piece.data(), std::min(count, piece.size()), offset);
    if (got <= 0) return got;
    offset += got;
    return Send({piece.data(), static_cast<std::size_t>(got)}, false);
  }

  void Wait(Direction, std::function<void(bool)> ready) override { waiting_ = std::move(ready); }

  void Cancel() override {
    if (waiting_) std::exchange(waiting_, nullptr)(false);
  }

  void ShutdownSend() override { shut_ = true; }

  // Everything the server sent.
  const std::string& Output() const { return output_; }

 private:
  std::string input_;
  std::vector<std::size_t> piece_sizes_;
  std::size_t read_ = 0;
  std::size_t next_piece_ = 0;
  std::string output_;
  std::function<void(bool)> waiting_;
  bool shut_ = false;
};

}  // namespace glimra
