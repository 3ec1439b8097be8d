/*
 * Checks how uploads reserve parts of one shared budget. A BudgetShare adds its bytes to the
 * Reserved counter of a Capacity if they fit, reports through Taken whether they did, and gives
 * them back when it is destroyed. The tests set UploadBudget first, then take or grow shares and
 * compare Reserved with the bytes that should still be held.
 */
#include "server/upload_budget.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace glimra::server {
namespace {

TEST(UploadBudget, SharesFitTogetherUpToTheBudgetAndComeBackWhenTheyEnd) {
  Capacity capacity;
  capacity.UploadBudget = 100;
  {
    BudgetShare first(capacity, 60);
    ASSERT_TRUE(first.Taken());
    BudgetShare second(capacity, 40);
    EXPECT_TRUE(second.Taken());
    // 60 + 40 fill the budget exactly, so a single byte more is refused, and the refused share
    // leaves Reserved at 100.
    BudgetShare third(capacity, 1);
    EXPECT_FALSE(third.Taken());
    EXPECT_EQ(capacity.Reserved.load(), 100u);
  }
  EXPECT_EQ(capacity.Reserved.load(), 0u);
  BudgetShare after(capacity, 100);
  EXPECT_TRUE(after.Taken());
}

TEST(UploadBudget, AnUploadLargerThanTheWholeBudgetFitsOnlyAlone) {
  Capacity capacity;
  capacity.UploadBudget = 100;
  {
    BudgetShare alone(capacity, 500);
    EXPECT_TRUE(alone.Taken());
    BudgetShare beside(capacity, 1);
    EXPECT_FALSE(beside.Taken());
  }
  BudgetShare small(capacity, 10);
  ASSERT_TRUE(small.Taken());
  BudgetShare large(capacity, 500);
  EXPECT_FALSE(large.Taken());
  EXPECT_EQ(capacity.Reserved.load(), 10u);
}

TEST(UploadBudget, AGrowingShareThatDoesNotFitStaysAsItWas) {
  Capacity capacity;
  capacity.UploadBudget = 100;
  BudgetShare other(capacity, 30);
  std::optional<BudgetShare> growing(std::in_place, capacity, 20);
  EXPECT_TRUE(growing->GrowTo(70));
  // Growth is measured with the other share: 30 + 70 = 100 fits, 30 + 71 = 101 does not.
  EXPECT_FALSE(growing->GrowTo(71));
  EXPECT_EQ(capacity.Reserved.load(), 100u);
  EXPECT_TRUE(growing->GrowTo(10));  // Never shrinks.
  EXPECT_EQ(capacity.Reserved.load(), 100u);
  growing.reset();
  EXPECT_EQ(capacity.Reserved.load(), 30u);
}

TEST(UploadBudget, NoBudgetTakesEveryShareAndCountsNothing) {
  Capacity capacity;
  capacity.UploadBudget = 0;
  BudgetShare share(capacity, std::uint64_t{1} << 40);
  EXPECT_TRUE(share.Taken());
  EXPECT_TRUE(share.GrowTo(std::uint64_t{1} << 41));
  EXPECT_EQ(capacity.Reserved.load(), 0u);
}

}  // namespace
}  // namespace glimra::server
