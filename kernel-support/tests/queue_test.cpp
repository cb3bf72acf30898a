/*
 * Tests the kernel-support IRP queue, request list and deferred-work helpers against the
 * platform's kernel emulation. A throwaway driver sends every device-control IRP into one shared
 * queue through QueueRequest. The fixture creates the driver, the device and the queue before each
 * test, destroys them afterwards, and then requires that no pool blocks remain under the queue
 * tags. Tests build IRPs with Request, whose completion routine counts completions and keeps the
 * IRP alive until the test has read the result. The race tests set a cancelling thread against
 * insertion or removal, and each IRP must still be completed exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel-support/ks_queue.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/psnotify.h"

namespace {

// TearDown checks each of these pool tags, so every queue test must return all blocks allocated
// under them.
constexpr std::uint32_t kQueueTags[] = {PoolTag("Xiqh"), PoolTag("Xiqe"), PoolTag("Xqlh"), PoolTag("Xqle"),
                                        PoolTag("Xapc"), PoolTag("Xacc")};

// Waits (boundedly) for blocks freed on another thread after it signalled us.
void ExpectNoLiveBlocks(std::uint32_t tag) {
  // Polls for at most 5000 one-millisecond sleeps, about five seconds, and ends as soon as the
  // count reaches zero. This gives a release done on the cancelling thread time to land after its
  // completion has already become visible.
  for (int i = 0; i < 5000 && PoolLiveBlocks(tag) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The tag is streamed in hex so a failure names the tag that still holds blocks.
  EXPECT_EQ(PoolLiveBlocks(tag), 0) << std::hex << tag;
}

// A driver whose device-control requests wait in a library queue.
KS_IRP_QUEUE* queue = nullptr;
// Counts calls to the release callback given to KsIrpQueueCreate. It is atomic because
// cancellation may release entries on another thread, and SetUp resets it after creating the
// queue.
std::atomic<int> released{0};

// This is the queue's release callback. The tests read it as the number of entries the library has
// let go, and that number includes an entry whose insertion was refused.
void CountRelease(void*, void*) { ++released; }

// Inserts the IRP with the device, and with the IRP itself as context. On success it returns
// STATUS_PENDING, because the queue now owns the IRP until CompleteNext, a cancel or destroy
// completes it. On failure the dispatch routine completes the IRP itself with the refusal status,
// so the completion routine still runs exactly once. For example, an already-cancelled request
// ends with STATUS_CANCELLED.
NTSTATUS QueueRequest(DEVICE_OBJECT* device, IRP* irp) {
  const NTSTATUS status = KsIrpQueueInsert(queue, irp, device, irp, true);
  if (status == STATUS_SUCCESS) return STATUS_PENDING;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Only device-control requests are routed, which matches the major function that Request sets.
NTSTATUS Entry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QueueRequest;
  return STATUS_SUCCESS;
}

// A request the test owns: its completion is counted and it is freed by the test.
struct Request {
  IRP* irp = nullptr;
  // Counted so that tests can require exactly one completion, even when a cancel races the worker.
  std::atomic<int> completions{0};
  // Starts at STATUS_PENDING so that a completion routine that never ran shows up in the checks.
  // It is atomic because completion may run on the canceller thread.
  std::atomic<NTSTATUS> status{STATUS_PENDING};

  // Records the final status and counts the call. Returning STATUS_MORE_PROCESSING_REQUIRED stops
  // the I/O manager from finishing the IRP, so the IRP stays valid for the assertions and is freed
  // only by the destructor.
  static NTSTATUS Completed(DEVICE_OBJECT*, IRP* irp, void* context) {
    auto* request = static_cast<Request*>(context);
    request->status = irp->IoStatus.Status;
    ++request->completions;
    return STATUS_MORE_PROCESSING_REQUIRED;  // the test frees the request
  }
  // Sizes the IRP for the device's stack. It sets the next stack location to device control so
  // that IoCallDriver reaches QueueRequest. The three true flags make the completion routine run
  // on success, on error and on cancel.
  explicit Request(DEVICE_OBJECT* device) {
    irp = IoAllocateIrp(device->StackSize, false);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Completed, this, true, true, true);
  }
  ~Request() { IoFreeIrp(irp); }
};

class QueueTest : public ::testing::Test {
 protected:
  // Creates objects in dependency order: driver, device, then queue. released is reset only after
  // the queue exists.
  void SetUp() override {
    ASSERT_EQ(IoCreateDriver(u"ksqueue", Entry, nullptr, &driver_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &device_), STATUS_SUCCESS);
    ASSERT_EQ(KsIrpQueueCreate(&queue, CountRelease, nullptr), STATUS_SUCCESS);
    released = 0;
  }
  // The queue is destroyed first, so any IRP still queued is cancelled while its device still
  // exists. Destroy leaves the pointer null, and in DestroyCancelsWhatIsLeft this second call
  // receives that null pointer. The pool checks come last, after every object has been freed.
  void TearDown() override {
    KsIrpQueueDestroy(&queue);
    EXPECT_EQ(queue, nullptr);
    IoDeleteDevice(device_);
    IoUnloadDriver(driver_);
    for (const std::uint32_t tag : kQueueTags) ExpectNoLiveBlocks(tag);
  }
  // Returns the dispatch status: STATUS_PENDING when the IRP was queued, or the status it was
  // refused with.
  NTSTATUS Send(Request& request) { return IoCallDriver(device_, request.irp); }
  // Takes the next request out and completes it with success.
  IRP* CompleteNext() {
    KS_IRP_QUEUE_ENTRY* entry = nullptr;
    // Returns null when the queue is empty, or when a racing cancel has already taken the only
    // IRP.
    if (KsIrpQueueRemoveNext(queue, nullptr, &entry) != STATUS_SUCCESS) return nullptr;
    // The IRP is read before the entry is released, and the test completes it while it still holds
    // the entry.
    IRP* irp = KsIrpQueueEntryIrp(entry);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KsIrpQueueReleaseEntry(&entry);
    return irp;
  }

  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* device_ = nullptr;
};

}  // namespace

TEST_F(QueueTest, RequestCancelledBeforeInsertionIsNotQueued) {
  Request request(device_);
  // The Cancel flag is set here, so the later insertion sees it and refuses the IRP.
  EXPECT_FALSE(IoCancelIrp(request.irp));  // nothing to call yet; the request is marked
  EXPECT_EQ(Send(request), STATUS_CANCELLED);
  EXPECT_EQ(request.completions.load(), 1);
  EXPECT_EQ(request.status.load(), STATUS_CANCELLED);
  EXPECT_EQ(KsIrpQueueCount(queue), 0u);
  KS_IRP_QUEUE_ENTRY* entry = nullptr;
  EXPECT_EQ(KsIrpQueueRemoveNext(queue, nullptr, &entry), STATUS_NOT_FOUND);
  // The release callback also ran for the refused insertion, and its entry block was freed at
  // once.
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xiqe")), 0);
}

TEST_F(QueueTest, RequestCancelledWhileQueuedIsCompletedOnceAndNeverHandedOut) {
  Request first(device_), second(device_), third(device_);
  for (Request* r : {&first, &second, &third}) EXPECT_EQ(Send(*r), STATUS_PENDING);
  EXPECT_EQ(KsIrpQueueCount(queue), 3u);
  // Returns true because the queued IRP has a cancel routine, which completes the IRP on this
  // thread.
  EXPECT_TRUE(IoCancelIrp(second.irp));
  EXPECT_EQ(second.completions.load(), 1);
  EXPECT_EQ(second.status.load(), STATUS_CANCELLED);
  EXPECT_FALSE(IoCancelIrp(second.irp));  // the cancel routine is gone
  EXPECT_EQ(KsIrpQueueCount(queue), 2u);

  // Order is kept around the cancelled middle entry: first, then third.
  EXPECT_EQ(CompleteNext(), first.irp);
  EXPECT_EQ(CompleteNext(), third.irp);
  EXPECT_EQ(CompleteNext(), nullptr);
  for (Request* r : {&first, &second, &third}) EXPECT_EQ(r->completions.load(), 1);
  EXPECT_EQ(first.status.load(), STATUS_SUCCESS);
  // Three releases: two through KsIrpQueueReleaseEntry and one through cancellation.
  EXPECT_EQ(released.load(), 3);
}

TEST_F(QueueTest, RemoveNextByRequestAndTheRequesterContext) {
  Request first(device_), second(device_);
  ASSERT_EQ(Send(first), STATUS_PENDING);
  ASSERT_EQ(Send(second), STATUS_PENDING);
  KS_IRP_QUEUE_ENTRY* entry = nullptr;
  // Removes a specific IRP instead of the head, which leaves first queued.
  ASSERT_EQ(KsIrpQueueRemoveNext(queue, second.irp, &entry), STATUS_SUCCESS);
  EXPECT_EQ(KsIrpQueueEntryIrp(entry), second.irp);
  // The context is the IRP, because QueueRequest passes the IRP as its own context.
  EXPECT_EQ(KsIrpQueueEntryContext(entry), second.irp);
  EXPECT_EQ(KsIrpQueueEntryDevice(entry), device_);
  // Thread and process are those of the inserter. IoCallDriver ran QueueRequest synchronously on
  // this test thread.
  EXPECT_EQ(KsIrpQueueEntryThread(entry), PsGetCurrentThread());
  EXPECT_EQ(KsIrpQueueEntryProcess(entry), PsGetCurrentProcess());
  second.irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(second.irp, IO_NO_INCREMENT);
  KsIrpQueueReleaseEntry(&entry);
  EXPECT_EQ(entry, nullptr);
  // Once removed, the same IRP can no longer be found.
  EXPECT_EQ(KsIrpQueueRemoveNext(queue, second.irp, &entry), STATUS_NOT_FOUND);
  EXPECT_EQ(CompleteNext(), first.irp);
}

TEST_F(QueueTest, DestroyCancelsWhatIsLeft) {
  Request leftover(device_);
  ASSERT_EQ(Send(leftover), STATUS_PENDING);
  // Destroy completes the leftover IRP as cancelled and releases its entry. TearDown later calls
  // it again on the now-null pointer.
  KsIrpQueueDestroy(&queue);
  EXPECT_EQ(leftover.completions.load(), 1);
  EXPECT_EQ(leftover.status.load(), STATUS_CANCELLED);
  EXPECT_EQ(released.load(), 1);
}

TEST_F(QueueTest, RemoveNextRacingTheCancelRoutineCompletesExactlyOnce) {
  int byCancel = 0;
  int byWorker = 0;
  // Each of the 3000 rounds lets either side win. The test requires one completion per round, not
  // any particular split between winners.
  for (int i = 0; i < 3000; ++i) {
    Request request(device_);
    ASSERT_EQ(Send(request), STATUS_PENDING);
    std::atomic<bool> go{false};
    // The canceller spins on go so that its IoCancelIrp starts at about the same moment as
    // CompleteNext.
    std::thread canceller([&] {
      while (!go.load()) {
      }
      IoCancelIrp(request.irp);
    });
    go = true;
    const IRP* taken = CompleteNext();
    canceller.join();
    ASSERT_EQ(request.completions.load(), 1);
    // A non-null result means the worker removed the IRP before the cancel routine could run, so
    // the status is success. Null means the cancel routine took it.
    if (taken) {
      ASSERT_EQ(taken, request.irp);
      ASSERT_EQ(request.status.load(), STATUS_SUCCESS);
      ++byWorker;
    } else {
      ASSERT_EQ(request.status.load(), STATUS_CANCELLED);
      ++byCancel;
    }
    ASSERT_EQ(KsIrpQueueCount(queue), 0u);
  }
  EXPECT_EQ(byCancel + byWorker, 3000);
  // Every entry is released once, whichever path completed it.
  EXPECT_EQ(released.load(), 3000);
}

TEST_F(QueueTest, InsertionRacingCancellationCompletesExactlyOnce) {
  for (int i = 0; i < 3000; ++i) {
    Request request(device_);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      IoCancelIrp(request.irp);
    });
    go = true;
    // If the cancel lands before insertion, Send returns STATUS_CANCELLED through the refusal
    // path. If it lands after, the IRP is queued, Send returns STATUS_PENDING, and the cancel
    // routine completes it.
    const NTSTATUS sent = Send(request);
    canceller.join();
    EXPECT_TRUE(sent == STATUS_PENDING || sent == STATUS_CANCELLED);
    ASSERT_EQ(request.completions.load(), 1);
    // Either way, nothing ever removes the IRP, so the final status is cancelled and the queue
    // ends up empty.
    ASSERT_EQ(request.status.load(), STATUS_CANCELLED);
    ASSERT_EQ(KsIrpQueueCount(queue), 0u);
  }
  EXPECT_EQ(released.load(), 3000);
}

TEST_F(QueueTest, MissingArgumentsAreRefused) {
  Request request(device_);
  EXPECT_EQ(KsIrpQueueInsert(nullptr, request.irp, device_, nullptr, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsIrpQueueInsert(queue, nullptr, device_, nullptr, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsIrpQueueInsert(queue, request.irp, nullptr, nullptr, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsIrpQueueRemoveNext(queue, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsIrpQueueCreate(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // Makes the next allocation under the entry tag fail. Send therefore returns
  // STATUS_INSUFFICIENT_RESOURCES, and QueueRequest completes the IRP itself.
  PoolInjectFailures(PoolTag("Xiqe"), 0, 1);
  EXPECT_EQ(Send(request), STATUS_INSUFFICIENT_RESOURCES);
  // Turns injection off before any further allocation happens.
  PoolInjectFailures(0, 0, 0);
  EXPECT_EQ(request.completions.load(), 1);
}

// ---- Request lists ----------------------------------------------------------------------------

namespace {
// Records the key of each request the list releases, in release order.
std::vector<const void*> releasedKeys;
void RememberRelease(const KS_REQUEST* request) { releasedKeys.push_back(request->key); }
}  // namespace

TEST(KsRequestList, FindByPointerOrBytesRemoveAndVisit) {
  releasedKeys.clear();
  KS_REQUEST_LIST* list = nullptr;
  ASSERT_EQ(KsRequestListCreate(&list, RememberRelease), STATUS_SUCCESS);
  int a = 1, b = 2;
  const char name[] = "volume-7";
  // A key length of 0 makes the entry match by pointer identity. A length of 8 makes it match on
  // its first 8 bytes, which leaves out the string's terminator.
  const KS_REQUEST requests[] = {{&a, 0, nullptr, &a}, {name, 8, nullptr, &b}, {&b, 0, nullptr, &b}};
  for (const KS_REQUEST& request : requests) ASSERT_EQ(KsRequestListAdd(list, &request), STATUS_SUCCESS);
  EXPECT_EQ(KsRequestListCount(list), 3u);

  KS_REQUEST found;
  EXPECT_EQ(KsRequestListFind(list, &a, 0, &found), STATUS_SUCCESS);
  EXPECT_EQ(found.context, &a);
  const std::string sameBytes = "volume-7";
  // A different buffer with equal bytes matches the byte-keyed entry, and the stored key pointer
  // comes back.
  EXPECT_EQ(KsRequestListFind(list, sameBytes.data(), 8, &found), STATUS_SUCCESS);
  EXPECT_EQ(found.key, name);
  EXPECT_EQ(KsRequestListFind(list, sameBytes.data(), 0, &found), STATUS_NOT_FOUND);  // other pointer
  EXPECT_EQ(KsRequestListFind(list, "volume-8", 8, &found), STATUS_NOT_FOUND);

  EXPECT_EQ(KsRequestListRemove(list, &a, 0), STATUS_SUCCESS);
  // A second removal finds nothing and does not call the release callback again, so only one key
  // is recorded.
  EXPECT_EQ(KsRequestListRemove(list, &a, 0), STATUS_NOT_FOUND);
  ASSERT_EQ(releasedKeys.size(), 1u);
  EXPECT_EQ(releasedKeys[0], &a);

  int visited = 0;
  // Two entries remain. Returning false after the first visit stops the walk, so visited ends at
  // 1.
  KsRequestListForEach(list, [](void* context, const KS_REQUEST*) {
    ++*static_cast<int*>(context);
    return false;  // stop after the first
  }, &visited);
  EXPECT_EQ(visited, 1);

  // Destroy releases the two remaining entries, which brings the recorded keys to three.
  KsRequestListDestroy(&list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(releasedKeys.size(), 3u);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xqlh")), 0);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xqle")), 0);
}

// ---- Deferred work --------------------------------------------------------------------------

TEST(KsDeferredWork, WorkItemAndSystemThreadRunTheirRoutine) {
  // Records a baseline under this tag. Both helpers may free their blocks on their own thread
  // after signalling the event, so the loop below waits up to about five seconds for the count to
  // return to this baseline.
  const std::int64_t before = PoolLiveBlocks(PoolTag("X   "));
  KEVENT ran;
  KeInitializeEvent(&ran, NotificationEvent, false);
  // Captureless lambdas convert to the plain routine pointer the helper takes.
  ASSERT_EQ(KsQueueWorkItem([](void* context) { KeSetEvent(static_cast<KEVENT*>(context)); }, &ran), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&ran, nullptr), STATUS_WAIT_0);
  KEVENT threadRan;
  KeInitializeEvent(&threadRan, NotificationEvent, false);
  ASSERT_EQ(KsCreateSystemThread([](void* context) { KeSetEvent(static_cast<KEVENT*>(context)); }, &threadRan),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&threadRan, nullptr), STATUS_WAIT_0);
  for (int i = 0; i < 5000 && PoolLiveBlocks(PoolTag("X   ")) != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(PoolLiveBlocks(PoolTag("X   ")), before);
  EXPECT_EQ(KsQueueWorkItem(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsCreateSystemThread(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(KsDeferredWork, TimerDueTimesAboveTheLimitAreRefused) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, NotificationTimer);
  // 0x80000000, one above 0x7FFFFFFF, is refused, and the refused call leaves the timer unarmed.
  EXPECT_EQ(KsSetTimer(&timer, 0x80000000ull), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(KeCancelTimer(&timer));  // not armed by the refused call
  EXPECT_EQ(KsSetTimer(nullptr, 10), STATUS_INVALID_PARAMETER);
  // The largest accepted due time does arm the timer, so the cancel below returns true.
  EXPECT_EQ(KsSetTimer(&timer, 0x7FFFFFFF), STATUS_SUCCESS);
  EXPECT_TRUE(KeCancelTimer(&timer));
  ASSERT_EQ(KsSetTimer(&timer, 5), STATUS_SUCCESS);
  // A short due time lets the notification timer fire and become signalled.
  EXPECT_EQ(KeWaitForSingleObject(&timer, nullptr), STATUS_WAIT_0);
}

TEST(KsDeferredWork, UserApcReachesTheThreadAndIsFreed) {
  TOKEN* token = SeCreateUserToken(1000, 1000, {}, false, 0x99, 1);
  EPROCESS* process = PsCreateClientProcess(777, token);
  ETHREAD* thread = PsCreateClientThread(process);
  std::vector<UserApc> delivered;
  // The sink receives the APC synchronously during KsQueueUserApc, and returning true accepts it.
  thread->userApcSink = [&](const UserApc& apc) {
    delivered.push_back(apc);
    return true;
  };
  int routine = 0, argument = 0, one = 0, two = 0;
  ASSERT_EQ(KsQueueUserApc(thread, &routine, &argument, &one, &two), STATUS_SUCCESS);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].routine, &routine);
  EXPECT_EQ(delivered[0].context, &argument);
  EXPECT_EQ(delivered[0].argument1, &one);
  EXPECT_EQ(delivered[0].argument2, &two);

  PsMarkThreadTerminating(thread);
  // Once the thread is marked terminating, queuing is refused.
  EXPECT_EQ(KsQueueUserApc(thread, &routine, &argument, nullptr, nullptr), STATUS_THREAD_IS_TERMINATING);
  EXPECT_EQ(KsQueueUserApc(nullptr, &routine, &argument, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // Neither the delivered APC nor the refused ones leave blocks under either APC tag.
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xapc")), 0);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xacc")), 0);
  // References are dropped in reverse order of creation.
  thread->Dereference();
  process->Dereference();
  token->Dereference();
}

namespace {
// These are globals because the handlers are plain function pointers with no context.
std::atomic<int> created{0};
std::atomic<int> exited{0};
std::atomic<EPROCESS*> seenProcess{nullptr};
void OnCreate(HANDLE, EPROCESS* process) {
  ++created;
  seenProcess = process;
}
void OnExit(HANDLE, EPROCESS*) { ++exited; }
}  // namespace

TEST(KsDeferredWork, ProcessHandlersRunUntilCleared) {
  // The handlers stay registered until cleared, and only notifications sent in between reach them.
  ASSERT_EQ(KsSetProcessHandlers(OnCreate, OnExit), STATUS_SUCCESS);
  TOKEN* token = SeCreateUserToken(1000, 1000, {}, false, 0x98, 1);
  EPROCESS* process = PsCreateClientProcess(5151, token);
  PsNotifyProcessCreated(process, 1);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(seenProcess.load(), process);
  PsNotifyProcessExited(process);
  EXPECT_EQ(exited.load(), 1);
  ASSERT_EQ(KsClearProcessHandlers(), STATUS_SUCCESS);
  // Clearing a second time also succeeds.
  EXPECT_EQ(KsClearProcessHandlers(), STATUS_SUCCESS);
  PsNotifyProcessCreated(process, 1);
  PsNotifyProcessExited(process);
  // After clearing, the notifications above no longer reach OnCreate, so the count stays at 1.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(KsSetProcessHandlers(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  process->Dereference();
  token->Dereference();
}

namespace {
// {6C1A3D27-0B5E-4E8A-9B0C-1F2E3D4C5B6A}
constexpr GUID kTestClass{0x6C1A3D27, 0x0B5E, 0x4E8A, {0x9B, 0x0C, 0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A}};
// The driver needs no dispatch routines; it only owns the device that registers the interface.
NTSTATUS NoEntry(DRIVER_OBJECT*, UNICODE_STRING*) { return STATUS_SUCCESS; }
}  // namespace

TEST(KsDeferredWork, InterfaceWaitSeesArrivalOrGivesUpAtItsBound) {
  // Starts as true, so reading back false proves that the call wrote the flag.
  bool arrived = true;
  // No interface exists yet. Reaching the 100 ms bound is still a success, and only the flag
  // reports that nothing arrived.
  EXPECT_EQ(KsWaitForDeviceInterfaceWithin(&kTestClass, RelativeMilliseconds(100), &arrived), STATUS_SUCCESS);
  EXPECT_FALSE(arrived);

  DRIVER_OBJECT* driver = nullptr;
  ASSERT_EQ(IoCreateDriver(u"kswait", NoEntry, nullptr, &driver), STATUS_SUCCESS);
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, false, &device), STATUS_SUCCESS);
  UNICODE_STRING link{};
  // Registering does not enable the interface. The enabler thread enables it 50 ms later, while
  // the wait below is in progress.
  ASSERT_EQ(IoRegisterDeviceInterface(device, &kTestClass, nullptr, &link), STATUS_SUCCESS);
  std::thread enabler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    IoSetDeviceInterfaceState(&link, true);
  });
  // The full bound: the arrival ends the wait long before it.
  EXPECT_EQ(KsWaitForDeviceInterface(&kTestClass, &arrived), STATUS_SUCCESS);
  enabler.join();
  EXPECT_TRUE(arrived);
  // Reset so that reading back true proves that this call set the flag.
  arrived = false;
  EXPECT_EQ(KsWaitForDeviceInterfaceWithin(&kTestClass, RelativeMilliseconds(100), &arrived), STATUS_SUCCESS);
  EXPECT_TRUE(arrived);  // already present
  EXPECT_EQ(KsWaitForDeviceInterface(nullptr, &arrived), STATUS_INVALID_PARAMETER);

  // The link name returned by registration is freed before its device is deleted.
  RtlFreeUnicodeString(&link);
  IoDeleteDevice(device);
  IoUnloadDriver(driver);
}
