#pragma once

#include <string>

namespace glimra::client {

// The record sealed in every drop: the sent file's name (the last element of its path) and its
// complete contents.
struct SecurePayload {
  std::string Filename;
  std::string Data;
};

}  // namespace glimra::client
