#include "server/item_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/file.hpp"

namespace glimra::server {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void appendHex(std::string& out, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
}

// A private name for a file in flight: it starts with a dot, so it is never in item-id form.
Result<std::string> privateName(std::string_view purpose) {
  std::array<unsigned char, 12> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error::Internal("the random source failed");
  }
  std::string name(".");
  name.append(purpose).push_back('-');
  appendHex(name, random.data(), random.size());
  return name;
}

}  // namespace

bool IsItemId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

Result<std::string> NewItemId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error::Internal("the random source failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  std::string id;
  id.reserve(36);
  std::size_t offset = 0;
  for (std::size_t group : {4, 2, 2, 2, 6}) {
    if (offset != 0) id.push_back('-');
    appendHex(id, bytes.data() + offset, group);
    offset += group;
  }
  return id;
}

std::string ItemStore::PathOf(std::string_view name) const {
  std::string path;
  if (!directory_.empty()) {
    path = directory_;
    if (path.back() != '/') path.push_back('/');
  }
  path.append(name);
  return path;
}

Result<std::string> ItemStore::Store(std::string_view body) const {
  Result<std::string> id = NewItemId();
  if (!id.ok()) return id.error();
  Result<std::string> temporary_name = privateName("upload");
  if (!temporary_name.ok()) return temporary_name.error();

  // Written under a private name and renamed when complete, so that a crash or a full disk never
  // leaves a truncated item under an id.
  std::string temporary = PathOf(temporary_name.value());
  if (Result<void> written = WriteFile(temporary, body, O_CREAT | O_EXCL); !written.ok()) {
    ::unlink(temporary.c_str());
    return written.error();
  }
  std::string path = PathOf(id.value());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error error = Error::Io(SystemErrorText("rename", path, errno));
    ::unlink(temporary.c_str());
    return error;
  }
  return id;
}

Result<std::string> ItemStore::Take(std::string_view id) const {
  Result<std::string> taken_name = privateName("take");
  if (!taken_name.ok()) return taken_name.error();

  // The rename is the exclusive step: only one taker can move the file away from its id.
  std::string path = PathOf(id);
  std::string taken = PathOf(taken_name.value());
  if (::rename(path.c_str(), taken.c_str()) != 0) {
    if (errno == ENOENT) return Error::NotFound(SystemErrorText("stat", path, errno));
    return Error::Io(SystemErrorText("rename", path, errno));
  }
  Result<std::string> contents = ReadFile(taken);
  if (!contents.ok()) {
    // Unreadable items stay where they were.
    (void)::rename(taken.c_str(), path.c_str());
    return Error::Io(contents.error().Message);
  }
  ::unlink(taken.c_str());
  return contents;
}

}  // namespace glimra::server
