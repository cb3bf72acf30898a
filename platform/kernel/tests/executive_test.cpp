/*
 * Exercises events, mutexes, timers, system threads and work queues against real time. Timeouts
 * come from RelativeMilliseconds and a timeout of 0 only polls. The tests rely on a null timeout
 * waiting until the object is signalled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/ke.h"
#include "platform/kernel/ps.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(Executive, WaitTimesOutWhenNothingSignals) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  const std::int64_t timeout = RelativeMilliseconds(50);
  const auto start = Clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, &timeout), STATUS_TIMEOUT);
  // Allows 5 ms of slack below the 50 ms timeout for timer and clock granularity.
  EXPECT_GE(ElapsedMs(start), 45);
  const std::int64_t poll = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, &poll), STATUS_TIMEOUT);
}

TEST(Executive, SynchronizationEventReleasesOneWaiterAndResets) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  std::atomic<int> woken{0};
  // The set at 50 ms wakes exactly one of the two waiters. The other gives up at its own timeout,
  // so both joins return.
  std::thread a([&] {
    const std::int64_t t = RelativeMilliseconds(2000);
    if (KeWaitForSingleObject(&event, &t) == STATUS_WAIT_0) ++woken;
  });
  std::thread b([&] {
    const std::int64_t t = RelativeMilliseconds(300);
    if (KeWaitForSingleObject(&event, &t) == STATUS_WAIT_0) ++woken;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  KeSetEvent(&event);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  // A synchronization event resets itself when it satisfies a wait, so it reads unsignalled
  // afterwards.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Executive, WaitAnyReportsTheIndexAndWaitAllNeedsEveryObject) {
  KEVENT first;
  KEVENT second;
  KeInitializeEvent(&first, NotificationEvent, false);
  KeInitializeEvent(&second, NotificationEvent, true);
  void* const objects[] = {&first, &second};
  const std::int64_t poll = 0;
  // Only the second object is signalled, so WaitAny reports index 1 and WaitAll times out.
  // Notification events stay set, so polling does not consume them.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, &poll), STATUS_WAIT_1);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, &poll), STATUS_TIMEOUT);
  KeSetEvent(&first);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, &poll), STATUS_WAIT_0);
}

TEST(Executive, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex);
  // The owner acquires twice and must release twice before another thread can take the mutex.
  ASSERT_EQ(KeWaitForSingleObject(&mutex, nullptr), STATUS_WAIT_0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, nullptr), STATUS_WAIT_0);
  NTSTATUS other = STATUS_SUCCESS;
  std::thread([&] {
    const std::int64_t t = RelativeMilliseconds(30);
    other = KeWaitForSingleObject(&mutex, &t);
  }).join();
  EXPECT_EQ(other, STATUS_TIMEOUT);
  KeReleaseMutex(&mutex);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0) << "still held once";
  KeReleaseMutex(&mutex);
  std::thread([&] {
    const std::int64_t t = RelativeMilliseconds(1000);
    other = KeWaitForSingleObject(&mutex, &t);
    KeReleaseMutex(&mutex);
  }).join();
  EXPECT_EQ(other, STATUS_WAIT_0);
}

TEST(Executive, OneShotTimerFiresOnceAndCanBeCancelled) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeSetTimer(&timer, RelativeMilliseconds(20));
  const std::int64_t wait = RelativeMilliseconds(2000);
  EXPECT_EQ(KeWaitForSingleObject(&timer, &wait), STATUS_WAIT_0);
  const std::int64_t shortWait = RelativeMilliseconds(60);
  // A synchronization timer resets after satisfying one wait and, set once, does not fire again.
  EXPECT_EQ(KeWaitForSingleObject(&timer, &shortWait), STATUS_TIMEOUT) << "one-shot, auto-reset";

  KeSetTimer(&timer, RelativeMilliseconds(30));
  // Cancelling a pending timer returns true and keeps it from signalling. A second cancel finds
  // nothing queued and returns false.
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_EQ(KeWaitForSingleObject(&timer, &shortWait), STATUS_TIMEOUT);
  EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST(Executive, SystemThreadSignalsItsObjectWhenItEnds) {
  // Static so the captureless lambda, passed as a plain routine, can reach it.
  static std::atomic<int> ran{0};
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, [](void*) {
              ++ran;
              PsTerminateSystemThread(STATUS_SUCCESS);
            }, nullptr),
            STATUS_SUCCESS);
  void* thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, ObjectType::Thread, &thread), STATUS_SUCCESS);
  // The reference keeps the thread object alive after its only handle is closed, which is why the
  // later second close of this handle fails.
  ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
  const std::int64_t wait = RelativeMilliseconds(5000);
  // The thread object is signalled once its routine has terminated.
  EXPECT_EQ(KeWaitForSingleObject(thread, &wait), STATUS_WAIT_0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(PsIsThreadTerminating(static_cast<ETHREAD*>(thread)));
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST(Executive, WorkItemsRunEvenWhileOthersBlock) {
  struct Blocker {
    KEVENT release;
    KEVENT finished;
  };
  static Blocker blocker;  // outlives the work item whatever happens
  KEVENT done;
  KeInitializeEvent(&blocker.release, NotificationEvent, false);
  KeInitializeEvent(&blocker.finished, NotificationEvent, false);
  KeInitializeEvent(&done, NotificationEvent, false);
  ExQueueWorkItem([](void* c) {
    auto* b = static_cast<Blocker*>(c);
    KeWaitForSingleObject(&b->release, nullptr);
    KeSetEvent(&b->finished);
  }, &blocker, DelayedWorkQueue);
  // Both items go to DelayedWorkQueue, so done is set only if the queue runs the second item while
  // the first is still blocked.
  ExQueueWorkItem([](void* c) { KeSetEvent(static_cast<KEVENT*>(c)); }, &done, DelayedWorkQueue);
  const std::int64_t wait = RelativeMilliseconds(5000);
  EXPECT_EQ(KeWaitForSingleObject(&done, &wait), STATUS_WAIT_0);
  // Unblocks the first item and waits for it, so it finishes before the test returns.
  KeSetEvent(&blocker.release);
  EXPECT_EQ(KeWaitForSingleObject(&blocker.finished, &wait), STATUS_WAIT_0);
}
