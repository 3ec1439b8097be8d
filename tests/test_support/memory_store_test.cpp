// What the store in memory offers its tests beyond the store's contract, which
// tests/store/store_test.cpp checks on it with the other stores.
#include "test_support/memory_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "test_support/store_calls.hpp"

namespace glimra {
namespace {

// Counting ids name items in the order of their commits, and a commit whose next id is taken
// fails rather than replace what is there.
TEST(MemoryStore, CountingIdsGoInOrderAndNeverReplaceAnItem) {
  MemoryStore store(MemoryStore::Ids::kCounting);
  Result<std::string> first = StoreBody(store, "first");
  ASSERT_TRUE(first.ok()) << first.error().Message;
  EXPECT_EQ(first.value(), "00000000-0000-4000-8000-000000000000");

  const std::string next = "00000000-0000-4000-8000-000000000001";
  store.Put(next, "put here");
  Result<std::string> refused = StoreBody(store, "second");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Kind, ErrorKind::kIo) << refused.error().Message;
  EXPECT_EQ(store.UploadsInFlight(), 0);
  EXPECT_EQ(store.Items(), (std::map<std::string, std::string>{{first.value(), "first"},
                                                               {next, "put here"}}));

  Result<std::string> third = StoreBody(store, "third");
  ASSERT_TRUE(third.ok()) << third.error().Message;
  EXPECT_EQ(third.value(), "00000000-0000-4000-8000-000000000002");
}

}  // namespace
}  // namespace glimra
