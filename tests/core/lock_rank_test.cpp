// The lock-rank check: takes in rising rank pass, whatever order the locks are released in; a
// take at or below a held rank aborts and names both locks; a ranked take under a leaf aborts.
#include "core/lock_rank.hpp"

#include <gtest/gtest.h>

namespace ovik {
namespace {

TEST(LockRank, RisingTakesPassAndReleasesGoInAnyOrder) {
  if (!kLockRankChecks) GTEST_SKIP() << "lock ranks are checked in debug and sanitizer builds";
  RankedMutex<LockRank::EngineJobs> jobs;
  RankedMutex<LockRank::EngineStatus> status;
  RankedMutex<LockRank::Store> store;
  for (int round = 0; round < 2; ++round) {  // the second finds nothing left of the first
    std::unique_lock j(jobs);
    std::unique_lock s(status);
    j.unlock();  // the job operations hand over from the jobs lock to the status lock
    std::unique_lock db(store);
    s.unlock();
  }
  // A try_lock cannot deadlock: it is noted, not judged.
  std::lock_guard db(store);
  std::unique_lock j(jobs, std::try_to_lock);
  EXPECT_TRUE(j.owns_lock());
}

// Takes a lock of rank `First`, then one of rank `Second`.
template <LockRank First, LockRank Second>
void take_both() {
  RankedMutex<First> first;
  RankedMutex<Second> second;
  std::lock_guard a(first);
  std::lock_guard b(second);
}

TEST(LockRank, ATakeAtOrBelowAHeldRankAborts) {
  if (!kLockRankChecks) GTEST_SKIP() << "lock ranks are checked in debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((take_both<LockRank::Store, LockRank::EngineJobs>()),
               "taking EngineJobs while holding Store");
  EXPECT_DEATH((take_both<LockRank::SegmentRange, LockRank::SegmentRange>()),
               "taking SegmentRange while holding SegmentRange");
  // What was released no longer counts as held, and what is still held does.
  EXPECT_DEATH(
      {
        RankedMutex<LockRank::EngineJobs> jobs;
        RankedMutex<LockRank::EngineStatus> status;
        RankedMutex<LockRank::Store> store;
        std::unique_lock j(jobs);
        std::lock_guard s(status);
        j.unlock();
        std::lock_guard db(store);
        j.lock();
      },
      "taking EngineJobs while holding Store");
}

TEST(LockRank, LeavesGoUnderAnythingButNothingRankedGoesUnderALeaf) {
  if (!kLockRankChecks) GTEST_SKIP() << "lock ranks are checked in debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex<LockRank::Store> store;
  LeafMutex leaf, other_leaf;
  {
    std::lock_guard db(store);
    std::lock_guard a(leaf);
    std::lock_guard b(other_leaf);
  }
  {
    std::unique_lock a(leaf);
    a.unlock();  // a leaf released no longer counts
    std::lock_guard db(store);
  }
  EXPECT_DEATH(
      {
        std::lock_guard a(leaf);
        std::lock_guard db(store);
      },
      "taking Store while holding a leaf lock");
  // A leaf taken by try_lock holds as much, and a ranked try_lock under a leaf breaks the rule too.
  EXPECT_DEATH(
      {
        std::unique_lock a(leaf, std::try_to_lock);
        std::lock_guard db(store);
      },
      "taking Store while holding a leaf lock");
  EXPECT_DEATH(
      {
        std::lock_guard a(leaf);
        std::unique_lock db(store, std::try_to_lock);
      },
      "taking Store while holding a leaf lock");
}

}  // namespace
}  // namespace ovik
