/*
 * Exercises the I/O request path through a test driver whose entry routine sends internal device
 * control to a parking routine and device control to an echo routine. Parked requests sit in one
 * shared atomic slot that the test thread, a canceller thread and the cancel routine race to
 * empty, and whoever clears the cancel routine first owns the completion. TestDevice creates the
 * driver and one device for each test and removes them in reverse order. Other tests cover
 * buffered copy-back, completion routines, descriptor-string access checks, concurrent device
 * creation and the deletion of stacked devices.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/io.h"

namespace {

// A driver that parks each request in one slot until a completer or a canceller ends it.
std::atomic<IRP*> parked{nullptr};

// Runs holding the cancel spin lock, so the lock is released first, before the request is
// completed. The slot is cleared only if it still holds this request, so a request the test thread
// already took out of the slot leaves the slot as it is.
void CancelParked(DEVICE_OBJECT*, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  IRP* expected = irp;
  parked.compare_exchange_strong(expected, nullptr);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Marks the request pending before it can be completed anywhere, installs the cancel routine, and
// only then publishes the request in the slot. If Cancel was already set, the cancel arrived
// before the routine was in place; taking the routine back with a non-null result means no
// canceller claimed the request, so it is completed here. A null result means the cancel routine
// owns it. The routine returns STATUS_PENDING on every path because the request was marked
// pending.
NTSTATUS ParkRequest(DEVICE_OBJECT*, IRP* irp) {
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelParked);
  parked = irp;
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    parked = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return STATUS_PENDING;
}

// Completes the parked request unless the canceller already owns it.
void CompleteParked(IRP* irp) {
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;  // the cancel routine completes it
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Adds one to each input byte in place in the system buffer and reports the input length as the
// byte count; 255 wraps to 0 through the cast. For example, {1, 2, 3} becomes {2, 3, 4} with
// Information 3. The request is completed before the routine returns.
NTSTATUS EchoControl(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  const std::uint32_t n = stack->Parameters.DeviceIoControl.InputBufferLength;
  for (std::uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(buffer[i] + 1);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = n;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Fills only two major-function slots; both routines complete or park the request themselves.
NTSTATUS Entry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ParkRequest;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoControl;
  return STATUS_SUCCESS;
}

// Pairs one driver with one device that has a 16-byte extension. The constructor uses EXPECT, so a
// failed creation lets the test go on with whatever pointers came back.
struct TestDevice {
  DRIVER_OBJECT* driver = nullptr;
  DEVICE_OBJECT* device = nullptr;
  explicit TestDevice(const char16_t* name) {
    EXPECT_EQ(IoCreateDriver(name, Entry, nullptr, &driver), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
  }
  // Deletes the device before unloading the driver that owns it.
  ~TestDevice() {
    IoDeleteDevice(device);
    IoUnloadDriver(driver);
  }
};

}  // namespace

// Repeats the race 2000 times so that both orders, with the canceller first or with the test
// thread first, get a chance to occur.
TEST(Irp, CancelRacingCompletionEndsTheRequestExactlyOnce) {
  TestDevice test(u"IrpRace");
  struct Outcome {
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_PENDING;
    KEVENT done;
  };
  int cancelled = 0;
  int completed = 0;
  for (int i = 0; i < 2000; ++i) {
    Outcome outcome;
    KeInitializeEvent(&outcome.done, NotificationEvent, false);
    // The test owns the request, so it stays valid for both racing threads.
    IRP* irp = IoAllocateIrp(test.device->StackSize, false);
    ASSERT_NE(irp, nullptr);
    // IoCallDriver moves to the next stack location, so the major function has to be set there.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the test keeps ownership
    // and frees the request itself afterwards.
    IoSetCompletionRoutine(irp, [](DEVICE_OBJECT*, IRP* done, void* context) -> NTSTATUS {
          auto* o = static_cast<Outcome*>(context);
          o->status = done->IoStatus.Status;
          ++o->completions;
          KeSetEvent(&o->done);
          return STATUS_MORE_PROCESSING_REQUIRED;
        }, &outcome, true, true, true);
    ASSERT_EQ(IoCallDriver(test.device, irp), STATUS_PENDING);
    // Cancels from a second thread while this thread tries to complete the same request.
    std::thread canceller([irp] { IoCancelIrp(irp); });
    // Exchanging with null takes the request only if the cancel routine has not already emptied
    // the slot. CompleteParked then backs off if the canceller holds the request.
    if (IRP* taken = parked.exchange(nullptr)) CompleteParked(taken);
    canceller.join();
    ASSERT_EQ(KeWaitForSingleObject(&outcome.done, nullptr), STATUS_WAIT_0);
    // Exactly one completion shows that the two paths never both completed the request.
    ASSERT_EQ(outcome.completions.load(), 1);
    (outcome.status == STATUS_CANCELLED ? cancelled : completed)++;
    IoFreeIrp(irp);
  }
  EXPECT_EQ(cancelled + completed, 2000);
  // Every iteration has to leave the shared slot empty.
  EXPECT_EQ(parked.load(), nullptr);
}

TEST(Irp, CancelBeforeTheDriverSeesItCompletesAsCancelled) {
  TestDevice test(u"IrpEarly");
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK status{};
  // The true argument builds an internal control request, so it is routed to ParkRequest.
  IRP* irp = IoBuildDeviceIoControlRequest(0x1234, test.device, nullptr, 0, nullptr, 0, true, &event, &status);
  // IoCancelIrp sets Cancel but finds no routine to call. ParkRequest later sees Cancel, takes its
  // own routine back and completes the request as cancelled.
  EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine yet";
  IoCallDriverAndWait(test.device, irp, &event, &status);
  EXPECT_EQ(status.Status, STATUS_CANCELLED);
}

TEST(Irp, BufferedControlCopiesInputInAndOutputBack) {
  TestDevice test(u"IrpEcho");
  const std::uint8_t input[3] = {1, 2, 3};
  std::uint8_t output[3] = {};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK status{};
  // METHOD_BUFFERED copies the input into the system buffer and the echoed bytes back out: {1,2,3}
  // comes back as {2,3,4}.
  IRP* irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                           test.device, input, 3, output, 3, false, &event, &status);
  ASSERT_EQ(IoCallDriverAndWait(test.device, irp, &event, &status), STATUS_SUCCESS);
  EXPECT_EQ(status.Information, 3u);
  EXPECT_EQ(output[0], 2);
  EXPECT_EQ(output[2], 4);
}

TEST(Irp, CompletionRoutinesRunBottomUpAndCanReclaimTheRequest) {
  TestDevice lower(u"IrpLower");
  // Two stack locations: one for the test's completion routine and one for the lower device.
  IRP* irp = IoAllocateIrp(2, false);
  ASSERT_NE(irp, nullptr);
  static int calls = 0;
  calls = 0;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  std::uint8_t buffer[1] = {7};
  // No build call is used, so the system buffer and input length are set by hand on the next
  // location.
  irp->AssociatedIrp.SystemBuffer = buffer;
  next->Parameters.DeviceIoControl.InputBufferLength = 1;
  IoSetCompletionRoutine(irp, [](DEVICE_OBJECT*, IRP*, void*) -> NTSTATUS {
        ++calls;
        return STATUS_MORE_PROCESSING_REQUIRED;
      }, nullptr, true, true, true);
  IoCallDriver(lower.device, irp);
  EXPECT_EQ(calls, 1);
  // The echo routine ran below, turning 7 into 8 before the completion routine ran.
  EXPECT_EQ(buffer[0], 8);
  IoFreeIrp(irp);
}

TEST(Security, DescriptorStringsGrantWhatTheySay) {
  SECURITY_DESCRIPTOR descriptor;
  // In the descriptor-string format, this is a protected DACL that allows generic-all to SYSTEM
  // and to built-in administrators and generic read to built-in users.
  ASSERT_TRUE(SeParseSecurityDescriptorString("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)", &descriptor));
  TOKEN* user = SeCreateUserToken(1000, 1000, {}, false, 77, 1);
  TOKEN* admin = SeCreateUserToken(0, 0, {}, true, 78, 1);
  EXPECT_TRUE(SeAccessCheck(descriptor, *user, GENERIC_READ));
  EXPECT_FALSE(SeAccessCheck(descriptor, *user, GENERIC_READ | GENERIC_WRITE));
  EXPECT_TRUE(SeAccessCheck(descriptor, *admin, FILE_ALL_ACCESS));
  EXPECT_TRUE(SeAccessCheck(descriptor, *SeSystemToken(), GENERIC_ALL));

  SECURITY_DESCRIPTOR open;
  // An empty string gives a descriptor with no access list, which grants any access.
  ASSERT_TRUE(SeParseSecurityDescriptorString("", &open));
  EXPECT_TRUE(SeAccessCheck(open, *user, GENERIC_ALL)) << "no access list: everyone";
  SECURITY_DESCRIPTOR bad;
  // ZZ is not an access-right code, so parsing fails.
  EXPECT_FALSE(SeParseSecurityDescriptorString("D:P(A;;ZZ;;;SY)", &bad));
  user->Dereference();
  admin->Dereference();
}

// Four threads each create and delete devices 200 times on one driver and keep only their last
// device, so the device list is under concurrent change.
TEST(Devices, OneDriversDevicesComeAndGoFromManyThreads) {
  TestDevice base(u"devicelist");
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<DEVICE_OBJECT*> kept(kThreads, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&base, &kept, t] {
      for (int round = 0; round < kRounds; ++round) {
        DEVICE_OBJECT* device = nullptr;
        // An ASSERT failure here returns only from the thread's lambda.
        ASSERT_EQ(IoCreateDevice(base.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
        if (round == kRounds - 1) kept[t] = device;
        else IoDeleteDevice(device);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int listed = 0;
  for (DEVICE_OBJECT* device = base.driver->DeviceObject; device; device = device->NextDevice) ++listed;
  // The four kept devices plus the base device make 5.
  EXPECT_EQ(listed, kThreads + 1);
  for (DEVICE_OBJECT* device : kept) IoDeleteDevice(device);
  // After the kept devices are deleted, the base device is the only one left at the head of the
  // list.
  EXPECT_EQ(base.driver->DeviceObject, base.device);
}

TEST(Devices, ADeviceDeletedUnderAnotherStaysUntilTheUpperOneDetaches) {
  TestDevice base(u"stacked");
  DEVICE_OBJECT* upper = nullptr;
  ASSERT_EQ(IoCreateDevice(base.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &upper), STATUS_SUCCESS);
  // Attaching returns the device the upper one now sits on.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, base.device), base.device);
  IoDeleteDevice(base.device);
  // The upper device still reaches it (freed memory here is what the address sanitizer reports).
  ASSERT_EQ(upper->lowerDevice, base.device);
  // Deletion of a device that still has an upper device attached only marks it pending.
  EXPECT_TRUE(upper->lowerDevice->deletePending.load());
  IoDeleteDevice(upper);  // detaches, which lets the lower one go
  // Cleared so that the TestDevice destructor does not delete the lower device a second time.
  base.device = nullptr;
}

TEST(Irp, OutputCopiedBackNeverExceedsTheCallersBuffer) {
  TestDevice test(u"IrpShort");
  const std::uint8_t input[3] = {1, 2, 3};
  std::uint8_t output[2] = {0, 0xEE};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK status{};
  IRP* irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                           test.device, input, 3, output, 1, false, &event, &status);
  ASSERT_EQ(IoCallDriverAndWait(test.device, irp, &event, &status), STATUS_SUCCESS);
  EXPECT_EQ(status.Information, 3u) << "the driver's count is reported as it is";
  EXPECT_EQ(output[0], 2);
  // 0xEE is a sentinel that stays only if the copy-back stopped at the requested length.
  EXPECT_EQ(output[1], 0xEE) << "nothing beyond the one byte asked for";
}
