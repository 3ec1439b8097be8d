/*
 * Works out the connection limits, then lets uploads reserve bytes against one shared atomic
 * total. A share adds its bytes first and backs them out if they do not fit; its destructor
 * returns what it holds.
 */
#include "server/upload_budget.hpp"

#include <sys/resource.h>

namespace glimra::server {

namespace {

// Raises the soft limit on descriptors to the hard one and allows half of them for connections:
// each connection may hold a file open besides its socket.
std::size_t connectionsTheDescriptorsAllow() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 512;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  // A limit of 1024 gives (1024 - 64) / 2 = 480; 97 gives 16, the same as the floor below it.
  return static_cast<std::size_t>(usable > 96 ? (usable - 64) / 2 : 16);
}

}  // namespace

void sizeCapacity(Capacity& capacity, const Config& config) {
  capacity.MaxConnections = config.MaxConnections > 0
                                ? static_cast<std::size_t>(config.MaxConnections)
                                : connectionsTheDescriptorsAllow();
  // Three quarters rounded down, dividing first so the product cannot overflow: 10 gives 6 + 1 =
  // 7.
  capacity.HighWater = capacity.MaxConnections / 4 * 3 + capacity.MaxConnections % 4 * 3 / 4;
  capacity.UploadBudget =
      config.UploadBudget > 0 ? static_cast<std::uint64_t>(config.UploadBudget) : 0;
}

BudgetShare::BudgetShare(Capacity& capacity, std::uint64_t bytes) : capacity_(capacity) {
  taken_ = GrowTo(bytes);
}

BudgetShare::~BudgetShare() {
  if (capacity_.UploadBudget != 0) {
    capacity_.Reserved.fetch_sub(bytes_, std::memory_order_relaxed);
  }
}

bool BudgetShare::GrowTo(std::uint64_t bytes) {
  if (capacity_.UploadBudget == 0 || bytes <= bytes_) return true;
  std::uint64_t more = bytes - bytes_;
  std::uint64_t before = capacity_.Reserved.fetch_add(more, std::memory_order_relaxed);
  // When `before` equals bytes_, no other share holds bytes, so the budget does not apply: with a
  // budget of 100, a new share of 150 fits at 0 reserved but not at 10.
  if (before != bytes_ && before + more > capacity_.UploadBudget) {
    capacity_.Reserved.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  bytes_ = bytes;
  return true;
}

}  // namespace glimra::server
