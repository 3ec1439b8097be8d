#pragma once

// How much the daemon takes on at once: its connections, and the bytes that uploads in progress
// may have declared together.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "server/config.hpp"

namespace glimra::server {

// How much the daemon takes on at once. Shared by all event loops: only `Reserved` changes once
// the server runs.
struct Capacity {
  std::size_t MaxConnections = 0;
  // Past this many open connections, headers have the shorter deadline.
  std::size_t HighWater = 0;
  // Bytes that uploads in progress may have declared together; 0 means no budget.
  std::uint64_t UploadBudget = 0;
  std::atomic<std::uint64_t> Reserved{0};
};

// Sizes `capacity` as the settings ask: "max_connections", or by default as many as the process's
// descriptors allow (raising the soft limit to the hard one), and "upload_budget".
void sizeCapacity(Capacity& capacity, const Config& config);

// A share of the upload budget, held while one upload is received. Not copyable.
class BudgetShare {
 public:
  // Takes `bytes` of the budget if they fit (a single upload larger than the whole budget fits
  // when nothing else is in progress); `Taken()` says whether it did.
  BudgetShare(Capacity& capacity, std::uint64_t bytes);
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare();

  bool Taken() const { return taken_; }

  // Widens the share to `bytes` if that fits, as the constructor would; false, with the share as
  // it was, when it does not.
  bool GrowTo(std::uint64_t bytes);

 private:
  Capacity& capacity_;
  std::uint64_t bytes_ = 0;
  bool taken_ = false;
};

}  // namespace glimra::server
