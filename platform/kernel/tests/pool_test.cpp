/*
 * Tests the tagged pool: per-tag counts of live blocks across pool types, and injected allocation
 * failures limited to one tag.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

TEST(Pool, CountsLiveBlocksPerTagAndCatchesALeak) {
  constexpr auto tag = PoolTag("Tlk1");
  void* kept = ExAllocatePoolWithTag(NonPagedPool, 32, tag);
  // Both pool types count under the same tag, so one freed block and one kept block leave a count
  // of 1.
  void* freed = ExAllocatePoolWithTag(PagedPool, 64, tag);
  ASSERT_NE(kept, nullptr);
  ExFreePool(freed);
  EXPECT_EQ(PoolLiveBlocks(tag), 1) << "the block never freed is still counted";
  ExFreePoolWithTag(kept, tag);
  EXPECT_EQ(PoolLiveBlocks(tag), 0);
}

TEST(Pool, InjectedFailuresHitOnlyTheirTagAfterTheSkip) {
  constexpr auto tag = PoolTag("Tfl1");
  // By the expectations below, the first allocation with this tag succeeds, the second fails and
  // the third succeeds again. An allocation under another tag neither fails nor counts toward the
  // skip.
  PoolInjectFailures(tag, 1, 1);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Toth"));
  void* first = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  void* second = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  void* third = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  ExFreePool(other);
  ExFreePool(first);
  ExFreePool(third);
  // The failed allocation returned null and was never counted, so freeing the two that succeeded
  // brings the count to zero.
  EXPECT_EQ(PoolLiveBlocks(tag), 0);
}
