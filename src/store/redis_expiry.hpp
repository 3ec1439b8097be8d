#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace glimra::store {

// A span in milliseconds as Redis takes it (PX, PEXPIRE): at least 1, since 0 would not expire.
inline std::string MillisecondsText(std::chrono::milliseconds duration) {
  return std::to_string(std::max<std::int64_t>(duration.count(), 1));
}

// When a private key's expiry is set again: at most once in a quarter of its span, so that a
// transfer of many pieces renews it now and then rather than with every piece.
class ExpiryRenewal {
 public:
  void Renewed() { last_ = std::chrono::steady_clock::now(); }
  // Whether to renew now, for an expiry of `span`; if so, counts it as renewed.
  bool Due(std::chrono::milliseconds span) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < span / 4) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace glimra::store
