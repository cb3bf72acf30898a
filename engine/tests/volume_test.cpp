/*
 * Checks volume life in the engine through the fixture's helpers: a volume's last reference may
 * belong to a request or to the background thread, removal can wipe the storage, walks and
 * formatting lock out transfers, and an unmount without force retries locking and then gives up.
 * Destruction follows the background thread's schedule, so results are awaited with Eventually.
 * The release observer and its two counters are shared with the storage code and are set only
 * around one unmount.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/tests/engine_test_support.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/ps.h"

namespace {

using namespace enginetest;

using VolumeLifeTest = EngineFixture;

// Validating adds a second reference. The forced unmount removes the device, and the background
// pass then drops only the table's reference. The volume stays listed with VS_RELEASED until this
// test's release brings the count to 0.
TEST_F(VolumeLifeTest, LastReferenceHeldByARequestDestroysOnlyWhenItEnds) {
  const std::uint64_t handle = CreateVolume();
  // The reference a request in progress holds.
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return (volume->state.load() & VS_RELEASED) != 0; }));
  EXPECT_EQ(VolumeCount(), 1u);
  EXPECT_EQ(volume->state.load() & (VS_MOUNTED | VS_DESTROYING), 0u);
  EXPECT_TRUE(volume->state.load() & VS_DEVICE_REMOVED);
  EXPECT_TRUE(volume->state.load() & VS_FORCE_REMOVED);
  VolumeRelease(volume);
  EXPECT_EQ(VolumeCount(), 0u);
  // The destroyed volume has left the table, so its handle no longer validates.
  EXPECT_EQ(Query(handle, nullptr), STATUS_INVALID_HANDLE);
}

// An open file on the unmounted device keeps openCount above 0, so the background pass skips the
// volume until the file is closed.
TEST_F(VolumeLifeTest, ClosedUnmountedVolumeIsReleasedByTheBackgroundThread) {
  const std::uint64_t handle = CreateVolume();
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  const std::u16string name(StringView(*volume->deviceName));
  VolumeRelease(volume);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(IoOpenDevice(name, FILE_GENERIC_READ, KernelMode, nullptr, &file), STATUS_SUCCESS);
  ASSERT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
  // The open handle keeps the unmounted volume.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This runs after three of the background thread's 100-millisecond polls.
  EXPECT_EQ(VolumeCount(), 1u);
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(Query(handle, &reply), STATUS_SUCCESS);
  // The first 32 bits of the reply are the state: the device is removed and the volume is no
  // longer mounted.
  EXPECT_EQ(le::Get32(reply.data()) & (VS_MOUNTED | VS_DEVICE_REMOVED), VS_DEVICE_REMOVED);
  IoCloseDevice(file);
  EXPECT_TRUE(Eventually(EveryVolumeDestroyed, 5));
}

std::atomic<std::uint64_t> nonZeroAtRelease{0};
std::atomic<std::uint64_t> storesReleased{0};

// Release observer: counts the bytes that are still non-zero across the store's segment chain at
// the moment the store is released.
void CountNonZero(StorageObject* store) {
  std::uint64_t nonZero = 0;
  for (STORAGE_SEGMENT* segment = store->segments; segment; segment = segment->next) {
    for (std::uint32_t i = 0; i < segment->length; ++i) nonZero += segment->address[i] != 0;
  }
  nonZeroAtRelease += nonZero;
  ++storesReleased;
}

TEST_F(VolumeLifeTest, WipedVolumeHoldsOnlyZerosBeforeRelease) {
  const std::uint64_t handle = CreateVolume(4 << 20);
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  // A megabyte of 0x5C is written, so with the wipe flag every one of those bytes must read 0 by
  // the time the store is released.
  std::vector<std::uint8_t> bytes(1 << 20, 0x5C);
  std::uint32_t written = 0;
  ASSERT_EQ(StorageWrite(volume->storage, 0, bytes.data(), 1 << 20, 1 << 20, &written), STATUS_SUCCESS);
  VolumeRelease(volume);
  // The counters are reset and the observer is installed before the unmount, because the release
  // happens later on the background thread.
  nonZeroAtRelease = 0;
  storesReleased = 0;
  StorageSetReleaseObserver(CountNonZero);
  ASSERT_EQ(Unmount(handle, true, true), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([] { return storesReleased.load() == 1; }));
  // The observer is removed so that releases in other tests go uncounted.
  StorageSetReleaseObserver(nullptr);
  EXPECT_EQ(nonZeroAtRelease.load(), 0u);
}

// Inside a walk, a transfer from another thread gets STATUS_FILE_LOCK_CONFLICT instead of waiting;
// a blocking transfer would hang the join inside the callback. With the formatting flag set,
// writes get STATUS_MEDIA_WRITE_PROTECTED.
TEST_F(VolumeLifeTest, WritesDuringAWalkOfAVolumeFailInsteadOfBlocking) {
  const std::uint64_t handle = CreateVolume();
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  struct Probe {
    NTSTATUS write = STATUS_SUCCESS;
    NTSTATUS read = STATUS_SUCCESS;
  } probe;
  const auto callback = [](void* context, StorageObject* store, std::uint32_t*, std::uint8_t*, std::uint32_t) {
    auto* p = static_cast<Probe*>(context);
    std::uint8_t sector[512] = {};
    std::uint32_t bytes = 0;
    // From another thread, as a volume request would arrive.
    std::thread([&] {
      p->write = StorageWrite(store, 0, sector, 0, 512, &bytes);
      p->read = StorageRead(store, sector, 0, 512, &bytes);
    }).join();
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(StorageWalk(volume->storage, 0, 0, 0, callback, &probe), STATUS_SUCCESS);
  EXPECT_EQ(probe.write, STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(probe.read, STATUS_FILE_LOCK_CONFLICT);
  volume->storage->SetFormatting(true);
  std::uint8_t sector[512] = {};
  std::uint32_t bytes = 0;
  EXPECT_EQ(StorageWrite(volume->storage, 0, sector, 0, 512, &bytes), STATUS_MEDIA_WRITE_PROTECTED);
  volume->storage->SetFormatting(false);
  VolumeRelease(volume);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
}

TEST_F(VolumeLifeTest, NewVolumeIsFormattedWhenAskedTo) {
  MemoryVolumeShape shape;
  shape.size = 64 << 20;
  shape.fileSystemType = 1;
  shape.label = {'R', 'A', 'M'};
  const MountInformation info = CreateMemoryVolume(shape);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  EXPECT_EQ(info.result, IMAGE_RESULT_OK);
  VOLUME* volume = VolumeValidate(VolumeUnmask(info.handle));
  ASSERT_NE(volume, nullptr);
  std::uint8_t sector[512] = {};
  std::uint32_t bytes = 0;
  ASSERT_EQ(StorageRead(volume->storage, sector, 0, 512, &bytes), STATUS_SUCCESS);
  // A boot sector ends with the bytes 0x55 0xAA at offsets 510 and 511.
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  EXPECT_EQ(volume->storage->flags.load() & SF_READ_ONLY, 0u);
  VolumeRelease(volume);
  EXPECT_EQ(Unmount(info.handle, true, false), STATUS_SUCCESS);
}

// Four threads of eight rounds each create, query, enumerate, write and unmount 32 volumes in all.
// Thread t makes volumes of (1 + t) MiB, so thread 2 expects 3145728 in bytes 8 to 15 of the query
// reply.
TEST_F(VolumeLifeTest, ManyThreadsCreateQueryWriteAndUnmountAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      for (int round = 0; round < kRounds; ++round) {
        MemoryVolumeShape shape;
        shape.size = (1 + t) << 20;
        const MountInformation info = CreateMemoryVolume(shape);
        if (info.status != STATUS_SUCCESS) {
          ++failures;
          continue;
        }
        std::vector<std::uint8_t> reply;
        if (Query(info.handle, &reply) != STATUS_SUCCESS || le::Get64(reply.data() + 8) != shape.size) ++failures;
        std::vector<std::uint8_t> list(8 * 64);
        if (!NT_SUCCESS(Send(IOCTL_ENGINE_ENUM_VOLUMES, list, 0, 8 * 64).status)) ++failures;
        if (VOLUME* volume = VolumeValidate(VolumeUnmask(info.handle))) {
          std::vector<std::uint8_t> bytes(3000, static_cast<std::uint8_t>(t));
          std::uint32_t written = 0;
          if (StorageWrite(volume->storage, 0, bytes.data(), 100, 3000, &written) != STATUS_SUCCESS) ++failures;
          VolumeRelease(volume);
        } else {
          ++failures;
        }
        // The unmount flags vary by round: the first is set on rounds 0, 2, 4 and 6, and the
        // second on rounds 0, 3 and 6.
        if (Unmount(info.handle, round % 2 == 0, round % 3 == 0) != STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Eventually(EveryVolumeDestroyed));
}

}  // namespace

namespace {

using namespace enginetest;

// A device stacked on a volume that refuses to be locked, as a file system with open
// files would, and counts the attempts.
std::atomic<int> lockAttempts{0};

// Fails every file-system control request with STATUS_ACCESS_DENIED and counts only the lock
// requests.
NTSTATUS RefuseLock(DEVICE_OBJECT*, IRP* irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode == FSCTL_LOCK_VOLUME) {
    ++lockAttempts;
  }
  irp->IoStatus.Status = STATUS_ACCESS_DENIED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_ACCESS_DENIED;
}

NTSTATUS LockRefuserEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = RefuseLock;
  return STATUS_SUCCESS;
}

// With the filter attached on top, requests to the volume's device reach RefuseLock first. A
// non-forced unmount then makes exactly ten lock attempts, returns STATUS_INVALID_DEVICE_STATE and
// leaves the volume mounted. Once the filter is deleted, the same unmount succeeds.
TEST_F(VolumeLifeTest, UnmountWithoutForceGivesUpAfterTenLockAttempts) {
  const std::uint64_t handle = CreateVolume();
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  DRIVER_OBJECT* refuser = nullptr;
  ASSERT_EQ(IoCreateDriver(u"lockrefuser", LockRefuserEntry, nullptr, &refuser), STATUS_SUCCESS);
  DEVICE_OBJECT* filter = nullptr;
  ASSERT_EQ(IoCreateDevice(refuser, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, false, &filter), STATUS_SUCCESS);
  IoAttachDeviceToDeviceStack(filter, volume->device.load());
  lockAttempts = 0;
  EXPECT_EQ(Unmount(handle, false, false), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(lockAttempts.load(), 10);
  EXPECT_TRUE(volume->state.load() & VS_MOUNTED);
  IoDeleteDevice(filter);
  IoUnloadDriver(refuser);
  VolumeRelease(volume);
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
}

}  // namespace
