#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/store.hpp"

namespace glimra::store {

class RedisConnection;

// A taken item of the Redis store: its first piece `first` in memory and, when `size` is larger,
// the rest in the private key `key`, read a piece at a time by GETRANGE over `connection`; the
// key is deleted when the item is dropped.
std::unique_ptr<TakenItem> MakeRedisItem(RedisConnection& connection, std::string key,
                                         std::int64_t size, std::string first);

}  // namespace glimra::store
