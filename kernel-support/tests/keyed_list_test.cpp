/*
 * Exercises the keyed list. Values go in as opaque pointers, and their nodes may be held by the
 * caller, removed during walks, or removed from several threads. Each value goes to the release
 * callback given at creation once its node is gone. CountRelease counts those calls and deletes
 * the int, so the counter shows how many values have been freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel-support/ks.h"

namespace {

struct Released {
  std::atomic<int> count{0};
};

void CountRelease(void* context, void* value) {
  ++static_cast<Released*>(context)->count;
  delete static_cast<int*>(value);
}

// Collects the int values a walk visits, in walk order; the visitor returns true to keep walking.
std::vector<int> Values(KS_LIST* list) {
  std::vector<int> values;
  KsListWalk(list, [](void* c, KS_LIST_NODE*, void* v) {
    static_cast<std::vector<int>*>(c)->push_back(*static_cast<int*>(v));
    return true;
  }, &values);
  return values;
}

}  // namespace

TEST(KeyedList, WalkGoesOnWhenTheVisitorRemovesItsNode) {
  Released released;
  KS_LIST* list = nullptr;
  ASSERT_EQ(KsListCreate(&list, CountRelease, &released), STATUS_SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(KsListInsert(list, new int(i), true, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KsListCount(list), 5u);

  // Removes 0, 2 and 4 from inside the walk, which must carry on to the next node after each
  // removal.
  KsListWalk(list, [](void*, KS_LIST_NODE* node, void* v) {
    if (*static_cast<int*>(v) % 2 == 0) {
      EXPECT_EQ(KsListRemoveNode(node, true), STATUS_SUCCESS);
    }
    return true;
  }, nullptr);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 3}));
  // The three removed values are released at once, since no caller holds their nodes.
  EXPECT_EQ(released.count.load(), 3);
  EXPECT_EQ(KsListCount(list), 2u);
  KsListDestroy(&list);
  EXPECT_EQ(list, nullptr);
  // Destroy releases the remaining 1 and 3, bringing the count to 5.
  EXPECT_EQ(released.count.load(), 5);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xlel")), 0);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xlhd")), 0);
}

TEST(KeyedList, AHeldNodeOutlivesItsRemovalAndRemovesOnlyOnce) {
  Released released;
  KS_LIST* list = nullptr;
  ASSERT_EQ(KsListCreate(&list, CountRelease, &released), STATUS_SUCCESS);
  KS_LIST_NODE* node = nullptr;
  ASSERT_EQ(KsListInsert(list, new int(7), false, &node), STATUS_SUCCESS);
  EXPECT_EQ(KsListRemoveNode(node, true), STATUS_SUCCESS);
  // A second remove of the same node reports STATUS_DELETE_PENDING and does not release again.
  EXPECT_EQ(KsListRemoveNode(node, true), STATUS_DELETE_PENDING);
  EXPECT_EQ(released.count.load(), 0) << "the caller's reference keeps it";
  EXPECT_EQ(*static_cast<int*>(KsListNodeValue(node)), 7);
  EXPECT_TRUE(Values(list).empty()) << "a deleted node is skipped by walks";
  // Dropping the caller's reference is what finally releases the value.
  KsListReleaseNode(node);
  EXPECT_EQ(released.count.load(), 1);

  KsListDestroy(&list);

  KS_LIST* smallList = nullptr;
  ASSERT_EQ(KsListCreate(&smallList, nullptr, nullptr), STATUS_SUCCESS);
  // The small value comes from the list layer's own pool and goes back with its node, so this list
  // needs no release callback.
  void* small = KsListAllocateSmallValue();
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(KsListInsertSmall(smallList, small, false, nullptr), STATUS_SUCCESS);
  KsListDestroy(&smallList);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xl12")), 0) << "small records go back when their node goes";
}

// Two threads insert 400 values each, remove those with an even index, and drop their node
// reference. Meanwhile a third thread keeps walking and removing multiples of 3. A node may be
// removed by both sides, and the result of the walker's remove is ignored.
TEST(KeyedList, ConcurrentInsertRemoveAndWalkLoseNothing) {
  Released released;
  KS_LIST* list = nullptr;
  ASSERT_EQ(KsListCreate(&list, CountRelease, &released), STATUS_SUCCESS);
  constexpr int kPerThread = 400;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        KS_LIST_NODE* node = nullptr;
        ASSERT_EQ(KsListInsert(list, new int(t * kPerThread + i), true, &node), STATUS_SUCCESS);
        if (i % 2 == 0) KsListRemoveNode(node, true);
        KsListReleaseNode(node);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      KsListWalk(list, [](void*, KS_LIST_NODE* node, void* v) {
        if (*static_cast<int*>(v) % 3 == 0) KsListRemoveNode(node, true);  // may race with the owner
        return true;
      }, nullptr);
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  const std::uint32_t remaining = KsListCount(list);
  // With all threads joined, the count must match what a walk sees.
  EXPECT_EQ(Values(list).size(), remaining);
  KsListDestroy(&list);
  // 2 * 400 = 800 values, each released once whichever way it left the list.
  EXPECT_EQ(released.count.load(), 2 * kPerThread) << "every value released exactly once";
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xlel")), 0);
}

TEST(KeyedList, BadArguments) {
  KS_LIST* list = nullptr;
  EXPECT_EQ(KsListCreate(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsListInsert(nullptr, &list, false, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsListWalk(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsListRemoveNode(nullptr, false), STATUS_INVALID_PARAMETER);
  // Makes the list header allocation fail, so creation reports STATUS_INSUFFICIENT_RESOURCES.
  PoolInjectFailures(PoolTag("Xlhd"), 0, 1);
  list = reinterpret_cast<KS_LIST*>(0x1);
  EXPECT_EQ(KsListCreate(&list, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  // A failed create still writes null over the 0x1 placed in list.
  EXPECT_EQ(list, nullptr);
  PoolInjectFailures(0, 0, 0);
}
