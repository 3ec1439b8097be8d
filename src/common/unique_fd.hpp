#pragma once

#include <unistd.h>

#include <utility>

namespace glimra {

// Owns a file descriptor and closes it when it goes out of scope. Move-only. `get` is named as
// std::unique_ptr's, `close` as the call it makes.
// NOLINTBEGIN(readability-identifier-naming)
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor now; returns close()'s result (0 when there was nothing to close).
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace glimra
