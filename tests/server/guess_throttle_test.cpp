#include "server/guess_throttle.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace glimra::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Time = GuessThrottle::Clock::time_point;

// A moment well clear of the clock's zero, from which each test counts.
const Time kStart = Time() + std::chrono::hours(100);
const std::string kItem = "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
const std::string kOtherItem = "1f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";

// Misses of one item, each made once the lock of the one before has ended: which lock each brings,
// and what LockedFor says at its start, a moment before its end and at its end.
TEST(GuessThrottle, EachMissPastTheFreeOnesLocksTheItemTwiceAsLongUpToAMinute) {
  struct Case {
    int Miss;
    int LockSeconds;  // 0: free, nothing is locked.
  };
  const Case cases[] = {{1, 0},  {2, 0},  {3, 0},  {4, 5},  {5, 10}, {6, 20},
                        {7, 40}, {8, 60}, {9, 60}, {10, 60}, {11, 60}};
  GuessThrottle throttle;
  Time now = kStart;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Miss);
    EXPECT_EQ(GuessThrottle::LockAfter(test.Miss), seconds(test.LockSeconds));
    std::optional<seconds> lock = throttle.CountMiss(kItem, now);
    if (test.LockSeconds == 0) {
      EXPECT_FALSE(lock);
      EXPECT_FALSE(throttle.LockedFor(kItem, now));
      now += milliseconds(100);
      continue;
    }
    ASSERT_TRUE(lock);
    EXPECT_EQ(*lock, seconds(test.LockSeconds));
    EXPECT_EQ(throttle.LockedFor(kItem, now), seconds(test.LockSeconds));
    // Whole seconds, rounded up.
    EXPECT_EQ(throttle.LockedFor(kItem, now + milliseconds(1)), seconds(test.LockSeconds));
    const Time end = now + seconds(test.LockSeconds);
    EXPECT_EQ(throttle.LockedFor(kItem, end - milliseconds(1)), seconds(1));
    EXPECT_FALSE(throttle.LockedFor(kItem, end));
    // Another item is never locked by these misses.
    EXPECT_FALSE(throttle.LockedFor(kOtherItem, now));
    now = end;
  }
}

TEST(GuessThrottle, TheCountOfMissesNeverOverflows) {
  EXPECT_EQ(GuessThrottle::LockAfter(0), seconds(0));
  EXPECT_EQ(GuessThrottle::LockAfter(1000), seconds(60));
  EXPECT_EQ(GuessThrottle::LockAfter(std::numeric_limits<int>::max()), seconds(60));
  GuessThrottle throttle;
  Time now = kStart;
  std::optional<seconds> lock;
  for (int miss = 0; miss < 200; ++miss) {
    now += seconds(61);
    lock = throttle.CountMiss(kItem, now);
  }
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, seconds(60));
}

// What happens to an item that has had three free misses, so that one more miss would lock it,
// before that miss comes.
TEST(GuessThrottle, ASuccessOrAQuarterHourWithoutAMissStartsTheCountAgain) {
  struct Case {
    const char* Name;
    bool Forgotten;  // Succeeded in between.
    std::chrono::steady_clock::duration Pause;
    bool Locks;  // Whether the next miss locks the item.
  };
  const Case cases[] = {
      {"straight on", false, milliseconds(1), true},
      {"a minute later", false, minutes(1), true},
      {"just short of a quarter hour", false, minutes(15) - milliseconds(1), true},
      {"a quarter hour later", false, minutes(15), false},
      {"an hour later", false, minutes(60), false},
      {"after a success", true, milliseconds(1), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    GuessThrottle throttle;
    for (int miss = 0; miss < GuessThrottle::kFreeMisses; ++miss) {
      ASSERT_FALSE(throttle.CountMiss(kItem, kStart));
    }
    if (test.Forgotten) throttle.Forget(kItem);
    EXPECT_EQ(throttle.CountMiss(kItem, kStart + test.Pause).has_value(), test.Locks);
  }
}

TEST(GuessThrottle, ALockedItemIsForgottenOnlyOnceItsLockHasEndedAndAQuarterHourPassed) {
  GuessThrottle throttle;
  Time now = kStart;
  // Up to the longest lock.
  for (int miss = 1; miss <= 8; ++miss) {
    now += seconds(61);
    throttle.CountMiss(kItem, now);
  }
  ASSERT_EQ(throttle.LockedFor(kItem, now), seconds(60));
  // A quarter hour on, the record is forgotten the next time a miss is counted (of any item), and
  // that item's count starts again.
  EXPECT_FALSE(throttle.CountMiss(kOtherItem, now + minutes(15)));
  EXPECT_EQ(throttle.Records(), 1u);
  EXPECT_FALSE(throttle.CountMiss(kItem, now + minutes(15)));
  EXPECT_FALSE(throttle.LockedFor(kItem, now + minutes(15)));
}

TEST(GuessThrottle, ASuccessUnlocksAndForgetsOnlyItsItem) {
  GuessThrottle throttle;
  for (int miss = 0; miss <= GuessThrottle::kFreeMisses; ++miss) {
    throttle.CountMiss(kItem, kStart);
    throttle.CountMiss(kOtherItem, kStart);
  }
  ASSERT_TRUE(throttle.LockedFor(kItem, kStart));
  throttle.Forget(kItem);
  EXPECT_FALSE(throttle.LockedFor(kItem, kStart));
  EXPECT_EQ(throttle.LockedFor(kOtherItem, kStart), seconds(5));
  EXPECT_EQ(throttle.Records(), 1u);
  // Forgetting an item without a record changes nothing.
  throttle.Forget(kItem);
  EXPECT_EQ(throttle.Records(), 1u);
}

std::string itemNumber(int number) { return "item-" + std::to_string(number); }

// When every record is in use, a miss of a new item drops the record whose last miss is the
// oldest, which need not be the one made first.
TEST(GuessThrottle, WhenFullTheRecordWithTheOldestLastMissMakesRoom) {
  constexpr int kCapacity = 3;
  GuessThrottle throttle(kCapacity);
  Time now = kStart;
  for (int item = 0; item < kCapacity; ++item) {
    for (int miss = 0; miss < GuessThrottle::kFreeMisses; ++miss) {
      now += seconds(1);
      throttle.CountMiss(itemNumber(item), now);
    }
  }
  // Item 0 misses once more, which locks it and makes item 1 the one missed longest ago.
  now += seconds(1);
  ASSERT_TRUE(throttle.CountMiss(itemNumber(0), now));
  now += seconds(1);
  EXPECT_FALSE(throttle.CountMiss(itemNumber(3), now));
  EXPECT_EQ(throttle.Records(), static_cast<std::size_t>(kCapacity));
  // Item 0 is still locked, item 2 still counts its misses: its next one locks it.
  EXPECT_TRUE(throttle.LockedFor(itemNumber(0), now));
  EXPECT_EQ(throttle.CountMiss(itemNumber(2), now), seconds(5));
  // Item 1 was dropped: its count starts again (and its record in turn drops item 0's, now the one
  // missed longest ago).
  for (int miss = 0; miss < GuessThrottle::kFreeMisses; ++miss) {
    EXPECT_FALSE(throttle.CountMiss(itemNumber(1), now)) << miss;
  }
}

TEST(GuessThrottle, KeepsAtMostItsCapacityOfRecords) {
  GuessThrottle throttle;
  const int records = static_cast<int>(GuessThrottle::kCapacity);
  Time now = kStart;
  for (int item = 0; item <= records; ++item) {
    now += milliseconds(1);
    throttle.CountMiss(itemNumber(item), now);
  }
  EXPECT_EQ(throttle.Records(), GuessThrottle::kCapacity);
  // The first item, missed longest ago, went: three more misses of it are all free, where a record
  // kept would have locked it at the third.
  for (int miss = 0; miss < GuessThrottle::kFreeMisses; ++miss) {
    EXPECT_FALSE(throttle.CountMiss(itemNumber(0), now));
  }
  EXPECT_FALSE(throttle.LockedFor(itemNumber(0), now));
}

}  // namespace
}  // namespace glimra::server
