#pragma once

#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace glimra {

// A stdio stream whose output stays in memory, for checking what code writes to a FILE*.
class CapturedStream {
 public:
  CapturedStream() : stream_(open_memstream(&data_, &size_)) {}
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }

  std::FILE* get() const { return stream_; }

  // Everything written so far.
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

}  // namespace glimra
