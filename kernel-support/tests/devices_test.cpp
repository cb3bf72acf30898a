/*
 * Tests the library's device helpers against simulated drivers. A disk driver replies to
 * device-control, file-system-control, read, write and volume-query requests according to
 * per-device state in DiskExtension. A filter driver passes everything down and counts what
 * crosses it. The fixture starts the library for the disk driver and builds a 61 MiB disk plus its
 * first two partitions. On teardown it stops the library and checks that no pool blocks remain
 * under the library's tags. Tests change extension fields to make the disk refuse, pend or shorten
 * its replies, then check the statuses the library returns and the counters the disk keeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-support/ks_files.h"
#include "kernel-support/ks_queue.h"
#include "platform/kernel/le.h"
#include "platform/kernel/pnp.h"

namespace {

// A small disk driver: one disk with six partitions, the first two with devices of
// their own, answering the storage, disk and volume requests the library sends.
struct DiskExtension {
  std::uint32_t diskNumber = 0;
  std::uint32_t partitionNumber = 0;  // 0: the whole disk
  // Byte offset and length within the whole disk, reported by the length and partition queries.
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool pendOnline = false;       // answer IOCTL_VOLUME_ONLINE later, from a work item
  NTSTATUS onlineStatus = STATUS_SUCCESS;
  // Returned for IOCTL_STORAGE_GET_DEVICE_NUMBER when it is not a success, so tests can make a
  // device look empty or not ready.
  NTSTATUS numberStatus = STATUS_SUCCESS;
  // Information length reported for the device number reply. Lowering it fakes a short reply even
  // though the full record is still written.
  std::uint32_t numberBytes = STORAGE_DEVICE_NUMBER_SIZE;
  int lockRefusals = 0;          // FSCTL_LOCK_VOLUME refusals before it succeeds (-1: always)
  // Counters the tests read to see which requests reached the disk and how many times.
  std::atomic<int> locks{0}, unlocks{0}, dismounts{0}, controls{0};
  // Backing store for reads and writes; transfers that reach past its 8192 bytes are refused.
  std::uint8_t content[8192] = {};
};

constexpr std::int64_t kMiB = 1 << 20;

DiskExtension* Extension(DEVICE_OBJECT* device) { return static_cast<DiskExtension*>(device->DeviceExtension); }

// Six 10 MiB partitions, numbered 1 to 6 and starting at 1 MiB, each 10 MiB after the one before.
// Partition 6 starts at 51 MiB, and the disk ends at 61 MiB.
DRIVE_LAYOUT_INFORMATION_EX SixPartitions() {
  DRIVE_LAYOUT_INFORMATION_EX layout;
  layout.MbrSignature = 0x12345678;
  const std::uint8_t types[] = {0x07, 0x0C, 0x83, 0x05, 0x87, 0x0B};
  for (std::uint32_t i = 0; i < 6; ++i) {
    PARTITION_INFORMATION_EX partition;
    partition.StartingOffset = (1 + 10 * static_cast<std::int64_t>(i)) * kMiB;
    partition.PartitionLength = 10 * kMiB;
    partition.PartitionNumber = i + 1;
    partition.MbrPartitionType = types[i];
    layout.PartitionEntry.push_back(partition);
  }
  return layout;
}

// Completes the IRP and returns its status, so every dispatch path can return this call directly.
NTSTATUS Finish(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Work item for a pended IOCTL_VOLUME_ONLINE. The device stored in DriverContext[1] leads back to
// the extension, whose onlineStatus is read when the request completes.
void CompleteOnlineLater(void* context) {
  auto* irp = static_cast<IRP*>(context);
  DEVICE_OBJECT* device = static_cast<DEVICE_OBJECT*>(irp->Tail.Overlay.DriverContext[1]);
  Finish(irp, Extension(device)->onlineStatus, 0);
}

NTSTATUS DiskControl(DEVICE_OBJECT* device, IRP* irp) {
  DiskExtension* disk = Extension(device);
  // Every device control is counted, including refused ones, so tests can tell how many requests
  // the library sent.
  ++disk->controls;
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const std::uint32_t room = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      if (!NT_SUCCESS(disk->numberStatus)) return Finish(irp, disk->numberStatus, 0);
      if (room < STORAGE_DEVICE_NUMBER_SIZE) return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // The full record is always written, but Information reports numberBytes.
      WriteStorageDeviceNumber(out, STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, disk->diskNumber, disk->partitionNumber});
      return Finish(irp, STATUS_SUCCESS, disk->numberBytes);
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (room < GET_LENGTH_INFORMATION_SIZE) return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      le::Put64(out, static_cast<std::uint64_t>(disk->length));
      return Finish(irp, STATUS_SUCCESS, GET_LENGTH_INFORMATION_SIZE);
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      if (room < PARTITION_INFORMATION_EX_SIZE) return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      PARTITION_INFORMATION_EX info;
      info.StartingOffset = disk->start;
      info.PartitionLength = disk->length;
      info.PartitionNumber = disk->partitionNumber;
      WritePartitionInformationEx(out, info);
      return Finish(irp, STATUS_SUCCESS, PARTITION_INFORMATION_EX_SIZE);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
      const DRIVE_LAYOUT_INFORMATION_EX layout = SixPartitions();
      // The reply size depends on the number of entries, so a buffer sized for fewer entries gets
      // STATUS_BUFFER_TOO_SMALL and the library has to ask again.
      const std::uint32_t size = DriveLayoutExSize(static_cast<std::uint32_t>(layout.PartitionEntry.size()));
      if (room < size) return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      WriteDriveLayoutEx(out, layout);
      return Finish(irp, STATUS_SUCCESS, size);
    }
    case IOCTL_VOLUME_ONLINE:
      if (!disk->pendOnline) return Finish(irp, disk->onlineStatus, 0);
      // The IRP is marked pending before the work item gets it. STATUS_PENDING is returned because
      // completion happens later, on the work queue.
      IoMarkIrpPending(irp);
      irp->Tail.Overlay.DriverContext[1] = device;
      ExQueueWorkItem(CompleteOnlineLater, irp, DelayedWorkQueue);
      return STATUS_PENDING;
    case IOCTL_VOLUME_IS_DYNAMIC:
      if (room < 1) return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      out[0] = 0;
      return Finish(irp, STATUS_SUCCESS, 1);
    default:
      // Any other code is refused, which is what the KsVolumeIsIoCapable check in the query test
      // sees.
      return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DiskFsControl(DEVICE_OBJECT* device, IRP* irp) {
  DiskExtension* disk = Extension(device);
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode) {
    case FSCTL_LOCK_VOLUME:
      ++disk->locks;
      // A positive count refuses that many times and then allows the lock. A value of -1 never
      // reaches zero, so every lock is refused.
      if (disk->lockRefusals != 0) {
        if (disk->lockRefusals > 0) --disk->lockRefusals;
        return Finish(irp, STATUS_ACCESS_DENIED, 0);
      }
      return Finish(irp, STATUS_SUCCESS, 0);
    case FSCTL_UNLOCK_VOLUME:
      ++disk->unlocks;
      return Finish(irp, STATUS_SUCCESS, 0);
    case FSCTL_DISMOUNT_VOLUME:
      ++disk->dismounts;
      return Finish(irp, STATUS_SUCCESS, 0);
    default:
      return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DiskTransfer(DEVICE_OBJECT* device, IRP* irp) {
  DiskExtension* disk = Extension(device);
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const std::int64_t offset = stack->Parameters.Write.ByteOffset;
  const std::uint32_t length = stack->Parameters.Write.Length;
  // Offset plus length must stay within content, so tests can only touch its first 8192 bytes.
  if (offset < 0 || offset + length > static_cast<std::int64_t>(sizeof disk->content)) {
    return Finish(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // With direct I/O the caller's buffer arrives as an MDL; the major function decides which way
  // the copy goes.
  auto* buffer = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  if (stack->MajorFunction == IRP_MJ_WRITE) {
    std::memcpy(disk->content + offset, buffer, length);
  } else {
    std::memcpy(buffer, disk->content + offset, length);
  }
  return Finish(irp, STATUS_SUCCESS, length);
}

NTSTATUS DiskVolumeInformation(DEVICE_OBJECT*, IRP* irp) {
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Only the size class is answered, and any other class is refused.
  if (stack->Parameters.QueryVolume.FsInformationClass != FileFsSizeInformation) {
    return Finish(irp, STATUS_INVALID_INFO_CLASS, 0);
  }
  if (stack->Parameters.QueryVolume.Length < FILE_FS_SIZE_INFORMATION_SIZE) return Finish(irp, STATUS_BUFFER_OVERFLOW, 0);
  // The fields are total and available allocation units, sectors per unit and bytes per sector.
  // One unit is therefore 8 × 512 = 4096 bytes, the span the invalidate test expects to be zeroed.
  WriteFileFsSizeInformation(static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer),
                             FILE_FS_SIZE_INFORMATION{2, 1, 8, 512});
  return Finish(irp, STATUS_SUCCESS, FILE_FS_SIZE_INFORMATION_SIZE);
}

// Create, cleanup and close always succeed, so handles can be opened on the simulated devices.
NTSTATUS Succeed(DEVICE_OBJECT*, IRP* irp) { return Finish(irp, STATUS_SUCCESS, 0); }

NTSTATUS DiskEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
  driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DiskControl;
  driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = DiskFsControl;
  driver->MajorFunction[IRP_MJ_READ] = DiskTransfer;
  driver->MajorFunction[IRP_MJ_WRITE] = DiskTransfer;
  driver->MajorFunction[IRP_MJ_QUERY_VOLUME_INFORMATION] = DiskVolumeInformation;
  return STATUS_SUCCESS;
}

// A filter that passes everything down and counts what it saw.
std::atomic<int> filtered{0};
// Counts each IRP and forwards it unchanged; skipping the stack location hands the lower driver
// the filter's own location.
NTSTATUS PassDown(DEVICE_OBJECT* device, IRP* irp) {
  ++filtered;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->lowerDevice, irp);
}
NTSTATUS FilterEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // Every major function passes down, so the filter sees every request sent to it.
  for (auto& dispatch : driver->MajorFunction) dispatch = PassDown;
  return STATUS_SUCCESS;
}

class KsDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored because the directory may already exist.
    ObCreateDirectory(u"\\Device");  // may exist already
    ASSERT_EQ(IoCreateDriver(u"ksdisk", DiskEntry, nullptr, &driver_), STATUS_SUCCESS);
    UNICODE_STRING registry = UnicodeStringOver(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksdisk");
    // The host may not provide \SystemRoot, so the non-fatal STATUS_REINITIALIZATION_NEEDED is
    // accepted as well.
    const NTSTATUS started = KsStart(driver_, &registry);
    ASSERT_TRUE(started == STATUS_SUCCESS || started == STATUS_REINITIALIZATION_NEEDED);
    // The disk is 61 MiB, ending where the sixth partition ends. The two partitions match the
    // first two layout entries, at 1 MiB and 11 MiB.
    disk_ = MakeDisk(u"\\Device\\KsDisk0", 0, 0, 0, 61 * kMiB, &GUID_DEVINTERFACE_DISK);
    part1_ = MakeDisk(u"\\Device\\KsDisk0Part1", 0, 1, kMiB, 10 * kMiB, &GUID_DEVINTERFACE_VOLUME);
    part2_ = MakeDisk(u"\\Device\\KsDisk0Part2", 0, 2, 11 * kMiB, 10 * kMiB, &GUID_DEVINTERFACE_VOLUME);
  }
  void TearDown() override {
    for (UNICODE_STRING& link : links_) RtlFreeUnicodeString(&link);
    for (DEVICE_OBJECT* device : devices_) {
      // Extensions were built with placement new, so their destructors run before the devices are
      // deleted.
      Extension(device)->~DiskExtension();
      IoDeleteDevice(device);
    }
    // The request list must exist while the library is started, be gone after KsStop, and leave no
    // head block in the pool.
    EXPECT_NE(KsLibraryRequestList(), nullptr);
    KsStop();
    EXPECT_EQ(KsLibraryRequestList(), nullptr);
    EXPECT_EQ(PoolLiveBlocks(PoolTag("Xqlh")), 0);
    IoUnloadDriver(driver_);
    // After the driver is unloaded, no blocks may remain under these two tags.
    EXPECT_EQ(PoolLiveBlocks(PoolTag("X   ")), 0);
    EXPECT_EQ(PoolLiveBlocks(PoolTag("IoBf")), 0);
  }
  DEVICE_OBJECT* MakeDisk(const char16_t* name, std::uint32_t diskNumber, std::uint32_t partition, std::int64_t start,
                          std::int64_t length, const GUID* interfaceClass) {
    KS_DEVICE_PARAMETERS parameters;
    UNICODE_STRING deviceName = UnicodeStringOver(name);
    parameters.name = &deviceName;
    parameters.deviceType = FILE_DEVICE_DISK;
    // Direct I/O makes reads and writes arrive with an MDL, which DiskTransfer maps.
    parameters.flags = DO_DIRECT_IO;
    parameters.extensionSize = sizeof(DiskExtension);
    DEVICE_OBJECT* device = nullptr;
    EXPECT_EQ(KsCreateDevice(&parameters, &device), STATUS_SUCCESS);
    if (!device) return nullptr;
    // Builds the extension in the memory the device reserved for it; TearDown runs its destructor.
    auto* disk = new (device->DeviceExtension) DiskExtension;
    disk->diskNumber = diskNumber;
    disk->partitionNumber = partition;
    disk->start = start;
    disk->length = length;
    // Marks the device ready, as the security test also does before opening its devices.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(device);
    if (interfaceClass) {
      UNICODE_STRING link{};
      // The interface link string is kept and freed in TearDown.
      EXPECT_EQ(IoRegisterDeviceInterface(device, interfaceClass, nullptr, &link), STATUS_SUCCESS);
      EXPECT_EQ(IoSetDeviceInterfaceState(&link, true), STATUS_SUCCESS);
      links_.push_back(link);
    }
    return device;
  }
  HANDLE OpenVolume(const char16_t* name) {
    UNICODE_STRING text = UnicodeStringOver(name);
    HANDLE handle = nullptr;
    // Opens with full access, unchecked (the last argument is false), and shares everything so
    // that several handles can coexist.
    EXPECT_EQ(KsCreateFile(&handle, &text, FILE_ALL_ACCESS, FILE_SHARE_ALL, FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr,
                           nullptr, false),
              STATUS_SUCCESS);
    return handle;
  }

  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* disk_ = nullptr;
  DEVICE_OBJECT* part1_ = nullptr;
  DEVICE_OBJECT* part2_ = nullptr;
  std::vector<DEVICE_OBJECT*> devices_;
  std::vector<UNICODE_STRING> links_;
};

}  // namespace

TEST_F(KsDevices, CreatedDevicesCarryTheirSecurityAndFlags) {
  // The DO_DIRECT_IO flag requested in MakeDisk is kept on the created device.
  EXPECT_NE(part1_->Flags & DO_DIRECT_IO, 0u);
  // Two tokens: uid 1000 without the fourth-argument flag, and uid 0 with it. The cases show that
  // only the second gets GENERIC_ALL on a device that does not give users full access.
  TOKEN* user = SeCreateUserToken(1000, 1000, {}, false, 0x51, 1);
  TOKEN* admin = SeCreateUserToken(0, 0, {}, true, 0x52, 1);
  struct Case {
    bool usersFull;
    TOKEN* token;
    ACCESS_MASK access;
    NTSTATUS expected;
  };
  // Without usersHaveFullAccess, a user may read but may not write or take everything. The
  // administrator always gets full access, and with the flag so does any user.
  const Case cases[] = {
      {false, user, GENERIC_READ, STATUS_SUCCESS},   {false, user, GENERIC_ALL, STATUS_ACCESS_DENIED},
      {false, user, FILE_WRITE_DATA, STATUS_ACCESS_DENIED}, {false, admin, GENERIC_ALL, STATUS_SUCCESS},
      {true, user, GENERIC_ALL, STATUS_SUCCESS},     {true, user, GENERIC_READ, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    KS_DEVICE_PARAMETERS parameters;
    // Every case reuses one name, so each device is deleted before the next one is created.
    UNICODE_STRING name = UnicodeStringOver(u"\\Device\\KsSecured");
    parameters.name = &name;
    parameters.usersHaveFullAccess = c.usersFull;
    DEVICE_OBJECT* device = nullptr;
    ASSERT_EQ(KsCreateDevice(&parameters, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    FILE_OBJECT* file = nullptr;
    // The device is opened from user mode with the case's token, so the device's security decides
    // the outcome.
    EXPECT_EQ(IoOpenDevice(u"\\Device\\KsSecured", c.access, UserMode, c.token, &file), c.expected);
    if (file) IoCloseDevice(file);
    IoDeleteDevice(device);
  }
  // Automatically named devices are secured as well; unnamed ones are not.
  KS_DEVICE_PARAMETERS automatic;
  automatic.characteristics = FILE_AUTOGENERATED_DEVICE_NAME;
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(KsCreateDevice(&automatic, &device), STATUS_SUCCESS);
  EXPECT_TRUE(device->security.hasDacl);
  EXPECT_FALSE(device->Name().empty());
  IoDeleteDevice(device);
  KS_DEVICE_PARAMETERS unnamed;
  ASSERT_EQ(KsCreateDevice(&unnamed, &device), STATUS_SUCCESS);
  EXPECT_FALSE(device->security.hasDacl);
  IoDeleteDevice(device);
  user->Dereference();
  admin->Dereference();
}

TEST_F(KsDevices, CheckedOpensOfDevicesUseTheThreadsToken) {
  TOKEN* user = SeCreateUserToken(1000, 1000, {}, false, 0x53, 1);
  // The thread acts for a client process holding the user token; checked opens (last argument
  // true) are judged against that token.
  EPROCESS* client = PsCreateClientProcess(4343, user);
  PsSetCurrentThreadClient(client, user);
  UNICODE_STRING name = UnicodeStringOver(u"\\Device\\KsDisk0Part1");
  HANDLE handle = nullptr;
  EXPECT_EQ(KsCreateFile(&handle, &name, FILE_ALL_ACCESS, FILE_SHARE_ALL, FILE_OPEN, 0, nullptr, nullptr, true),
            STATUS_ACCESS_DENIED);
  ASSERT_EQ(KsCreateFile(&handle, &name, GENERIC_READ, FILE_SHARE_ALL, FILE_OPEN, 0, nullptr, nullptr, true),
            STATUS_SUCCESS);
  ZwClose(handle);
  // A kernel open made for the system is not checked.
  ASSERT_EQ(KsCreateFile(&handle, &name, FILE_ALL_ACCESS, FILE_SHARE_ALL, FILE_OPEN, 0, nullptr, nullptr, false),
            STATUS_SUCCESS);
  ZwClose(handle);
  // The thread goes back to the system process before the references are dropped, so later tests
  // do not run as this client.
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  client->Dereference();
  user->Dereference();
}

TEST_F(KsDevices, ControlGoesToTheTopOfTheStackAndWaitsForPendingRequests) {
  DRIVER_OBJECT* filterDriver = nullptr;
  ASSERT_EQ(IoCreateDriver(u"ksfilter", FilterEntry, nullptr, &filterDriver), STATUS_SUCCESS);
  DEVICE_OBJECT* filter = nullptr;
  ASSERT_EQ(IoCreateDevice(filterDriver, 0, nullptr, FILE_DEVICE_DISK, 0, false, &filter), STATUS_SUCCESS);
  // The filter sits above part1, so requests aimed at part1 have to pass it first.
  IoAttachDeviceToDeviceStack(filter, part1_);
  filtered = 0;

  // In the first call the disk pends and then completes from a work item with success, so
  // KsVolumeOnline has to wait for that completion to learn the status.
  Extension(part1_)->pendOnline = true;
  EXPECT_EQ(KsVolumeOnline(part1_), STATUS_SUCCESS);
  // The second call also pends, now completing with STATUS_DEVICE_NOT_READY, which has to be
  // passed back.
  Extension(part1_)->onlineStatus = STATUS_DEVICE_NOT_READY;
  EXPECT_EQ(KsVolumeOnline(part1_), STATUS_DEVICE_NOT_READY);
  // Each of the two requests crossed the filter once and reached the disk once.
  EXPECT_EQ(filtered.load(), 2);
  EXPECT_EQ(Extension(part1_)->controls.load(), 2);

  DEVICE_OBJECT* bottom = nullptr;
  // Starting from the top of the stack, the bottom is part1. It comes back referenced, and
  // KsDereference releases it.
  ASSERT_EQ(KsGetStackBottom(filter, &bottom), STATUS_SUCCESS);
  EXPECT_EQ(bottom, part1_);
  KsDereference(&bottom);
  // Detaching clears part1's AttachedDevice; after that the filter can be deleted and its driver
  // unloaded.
  ASSERT_EQ(KsDetachDevice(filter), STATUS_SUCCESS);
  EXPECT_EQ(part1_->AttachedDevice, nullptr);
  IoDeleteDevice(filter);
  IoUnloadDriver(filterDriver);
}

TEST_F(KsDevices, DiskAndVolumeQueries) {
  STORAGE_DEVICE_NUMBER number;
  ASSERT_EQ(KsGetStorageDeviceNumber(part2_, &number), STATUS_SUCCESS);
  EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
  EXPECT_EQ(number.DeviceNumber, 0u);
  EXPECT_EQ(number.PartitionNumber, 2u);
  // The disk now reports only 8 bytes for the device number reply, and the library rejects the
  // reply as STATUS_DEVICE_DATA_ERROR.
  Extension(part2_)->numberBytes = 8;
  EXPECT_EQ(KsGetStorageDeviceNumber(part2_, &number), STATUS_DEVICE_DATA_ERROR);
  // With the floppy characteristic set, the device is refused as the wrong type.
  part2_->Characteristics |= FILE_FLOPPY_DISKETTE;
  EXPECT_EQ(KsGetStorageDeviceNumber(part2_, &number), STATUS_BAD_DEVICE_TYPE);

  std::int64_t length = 0;
  ASSERT_EQ(KsGetLength(part1_, &length), STATUS_SUCCESS);
  // Length comes from IOCTL_DISK_GET_LENGTH_INFO and is part1's 10 MiB.
  EXPECT_EQ(length, 10 * kMiB);
  PARTITION_INFORMATION_EX partition;
  ASSERT_EQ(KsGetPartitionInformation(part1_, &partition), STATUS_SUCCESS);
  EXPECT_EQ(partition.StartingOffset, kMiB);

  // Six entries do not fit the first reply buffer: it grows.
  DRIVE_LAYOUT_INFORMATION_EX layout;
  const int before = Extension(disk_)->controls.load();
  ASSERT_EQ(KsGetDriveLayout(disk_, &layout), STATUS_SUCCESS);
  // Exactly two requests reach the disk: the refused one and the one with the larger buffer.
  EXPECT_EQ(Extension(disk_)->controls.load() - before, 2);
  ASSERT_EQ(layout.PartitionEntry.size(), 6u);
  EXPECT_EQ(layout.MbrSignature, 0x12345678u);
  // The sixth entry starts at (1 + 10 × 5) MiB = 51 MiB.
  EXPECT_EQ(layout.PartitionEntry[5].StartingOffset, 51 * kMiB);
  EXPECT_TRUE(KsHasDataPartition(layout));
  EXPECT_FALSE(KsIsDynamicDisk(layout));

  // Starts as true, so a false result has to come from the zero byte the disk writes.
  bool dynamic = true;
  ASSERT_EQ(KsVolumeIsDynamic(part1_, &dynamic), STATUS_SUCCESS);
  EXPECT_FALSE(dynamic);
  EXPECT_EQ(KsVolumeIsIoCapable(part1_), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(KsDevices, PartitionLayoutTests) {
  struct Case {
    PARTITION_STYLE style;
    std::uint8_t mbrType;
    GUID gptType;
    bool data;
    bool dynamic;
  };
  // Expected data and dynamic flags for each style and type. The last row gives a GPT entry an MBR
  // type byte and no GPT type, and neither flag may follow from that byte.
  const Case cases[] = {
      {PARTITION_STYLE_MBR, 0x01, {}, true, false},  {PARTITION_STYLE_MBR, 0x04, {}, true, false},
      {PARTITION_STYLE_MBR, 0x06, {}, true, false},  {PARTITION_STYLE_MBR, 0x07, {}, true, false},
      {PARTITION_STYLE_MBR, 0x0B, {}, true, false},  {PARTITION_STYLE_MBR, 0x0C, {}, true, false},
      {PARTITION_STYLE_MBR, 0x0E, {}, true, false},  {PARTITION_STYLE_MBR, 0x86, {}, true, false},
      {PARTITION_STYLE_MBR, 0xC7, {}, true, false},  {PARTITION_STYLE_MBR, 0x8C, {}, true, false},
      {PARTITION_STYLE_MBR, 0x05, {}, false, false}, {PARTITION_STYLE_MBR, 0x83, {}, false, false},
      {PARTITION_STYLE_MBR, 0x81, {}, false, false}, {PARTITION_STYLE_MBR, 0x42, {}, false, true},
      {PARTITION_STYLE_GPT, 0, PARTITION_BASIC_DATA_GUID, true, false},
      {PARTITION_STYLE_GPT, 0, PARTITION_LDM_METADATA_GUID, false, true},
      {PARTITION_STYLE_GPT, 0, PARTITION_LDM_DATA_GUID, false, true},
      {PARTITION_STYLE_GPT, 0x07, {}, false, false},
  };
  for (const Case& c : cases) {
    DRIVE_LAYOUT_INFORMATION_EX layout;
    layout.PartitionStyle = c.style;
    PARTITION_INFORMATION_EX partition;
    partition.PartitionStyle = c.style;
    partition.MbrPartitionType = c.mbrType;
    partition.GptPartitionType = c.gptType;
    layout.PartitionEntry.push_back(partition);
    // Through the reply record, as a disk reports it.
    std::vector<std::uint8_t> bytes(DriveLayoutExSize(1));
    WriteDriveLayoutEx(bytes.data(), layout);
    DRIVE_LAYOUT_INFORMATION_EX read;
    // Writing and then reading the reply record checks that the style and types survive the byte
    // layout before the predicates see them.
    ASSERT_TRUE(ReadDriveLayoutEx(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read));
    EXPECT_EQ(KsHasDataPartition(read), c.data) << int(c.style) << " " << std::hex << int(c.mbrType);
    EXPECT_EQ(KsIsDynamicDisk(read), c.dynamic) << int(c.style) << " " << std::hex << int(c.mbrType);
  }
  // A layout with no entries has no data partition.
  EXPECT_FALSE(KsHasDataPartition(DRIVE_LAYOUT_INFORMATION_EX{}));
}

TEST_F(KsDevices, PartitionLookupByNumbers) {
  DEVICE_OBJECT* found = nullptr;
  std::int64_t start = 0, length = 0;
  // The arguments are disk number, partition number and device type, and -1 leaves a value open.
  // Disk 0, partition 2 gives part2 with its range: start 11 MiB, length 10 MiB.
  ASSERT_EQ(KsFindPartition(0, 2, -1, &found, &start, &length), STATUS_SUCCESS);
  EXPECT_EQ(found, part2_);
  EXPECT_EQ(start, 11 * kMiB);
  EXPECT_EQ(length, 10 * kMiB);
  // Found devices come back referenced and are released each time.
  KsDereference(&found);
  ASSERT_EQ(KsFindPartition(0, 0, FILE_DEVICE_DISK, &found, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(found, disk_);
  KsDereference(&found);
  // Partition 9 and disk 3 do not exist, and no simulated device has the device type 0x2D.
  EXPECT_EQ(KsFindPartition(0, 9, -1, &found, nullptr, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(KsFindPartition(3, -1, -1, &found, nullptr, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(KsFindPartition(0, 1, 0x2D, &found, nullptr, nullptr), STATUS_NOT_FOUND);

  // Devices without media or of the wrong type are passed over.
  Extension(disk_)->numberStatus = STATUS_NO_MEDIA_IN_DEVICE;
  // With the whole disk reporting no media, it is passed over and part1 is returned.
  ASSERT_EQ(KsFindPartition(0, -1, -1, &found, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(found, part1_);
  KsDereference(&found);
  // Any other device error ends the search with that error instead of skipping the device.
  Extension(disk_)->numberStatus = STATUS_DEVICE_NOT_READY;
  EXPECT_EQ(KsFindPartition(0, -1, -1, &found, nullptr, nullptr), STATUS_DEVICE_NOT_READY);
  // A null result pointer is refused before any search.
  EXPECT_EQ(KsFindPartition(0, -1, -1, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(KsDevices, LockRetriesThenGivesUp) {
  HANDLE volume = OpenVolume(u"\\Device\\KsDisk0Part1");
  // One refusal and then success, so two lock requests reach the disk.
  Extension(part1_)->lockRefusals = 1;
  EXPECT_EQ(KsLockVolume(volume), STATUS_SUCCESS);
  EXPECT_EQ(Extension(part1_)->locks.load(), 2);
  // Refusing forever: ten more attempts, twelve in all, before STATUS_ACCESS_DENIED comes back.
  Extension(part1_)->lockRefusals = -1;
  EXPECT_EQ(KsLockVolume(volume), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Extension(part1_)->locks.load(), 12);
  EXPECT_EQ(KsUnlockVolume(volume), STATUS_SUCCESS);
  EXPECT_EQ(Extension(part1_)->unlocks.load(), 1);
  ZwClose(volume);
}

TEST_F(KsDevices, DismountOnlyWhatIsMounted) {
  DRIVER_OBJECT* fsDriver = nullptr;
  // The file system driver reuses the disk dispatch table and owns the volume device that is
  // mounted below.
  ASSERT_EQ(IoCreateDriver(u"ksfs", DiskEntry, nullptr, &fsDriver), STATUS_SUCCESS);
  DEVICE_OBJECT* fsVolume = nullptr;
  ASSERT_EQ(IoCreateDevice(fsDriver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, false, &fsVolume), STATUS_SUCCESS);
  HANDLE volume = OpenVolume(u"\\Device\\KsDisk0Part1");
  DiskExtension* disk = Extension(part1_);

  // The disk's VPB starts out unmounted.
  EXPECT_FALSE(KsIsFileSystemMounted(part1_));
  // Nothing is mounted, so the dismount succeeds without sending a dismount request.
  ASSERT_EQ(KsDismountVolume(volume, false), STATUS_SUCCESS);
  EXPECT_EQ(disk->dismounts.load(), 0);

  // Simulates a mount: the VPB is flagged as mounted and links the disk and the file system volume
  // in both directions.
  part1_->Vpb->Flags = VPB_MOUNTED;
  part1_->Vpb->DeviceObject = fsVolume;
  fsVolume->Vpb = part1_->Vpb;
  // Once mounted, each side can be found from the other, and both lookups return referenced
  // devices.
  EXPECT_TRUE(KsIsFileSystemMounted(part1_));
  DEVICE_OBJECT* found = nullptr;
  ASSERT_EQ(KsGetMountedVolumeDevice(part1_, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, fsVolume);
  KsDereference(&found);
  ASSERT_EQ(KsGetDiskDevice(fsVolume, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, part1_);
  KsDereference(&found);

  // A normal dismount locks, dismounts and unlocks once each.
  ASSERT_EQ(KsDismountVolume(volume, false), STATUS_SUCCESS);
  EXPECT_EQ(disk->locks.load(), 1);
  EXPECT_EQ(disk->dismounts.load(), 1);
  EXPECT_EQ(disk->unlocks.load(), 1);
  // A forced dismount skips the lock and the unlock and only dismounts.
  ASSERT_EQ(KsDismountVolume(volume, true), STATUS_SUCCESS);
  EXPECT_EQ(disk->locks.load(), 1);
  EXPECT_EQ(disk->dismounts.load(), 2);
  EXPECT_EQ(disk->unlocks.load(), 1);

  // A removal in progress counts as not mounted.
  part1_->Vpb->Flags = VPB_MOUNTED | VPB_REMOVE_PENDING;
  EXPECT_FALSE(KsIsFileSystemMounted(part1_));
  // The raw file system counts only while the volume is locked.
  fsDriver->DriverName = u"\\FileSystem\\Raw";
  part1_->Vpb->Flags = VPB_MOUNTED;
  EXPECT_FALSE(KsIsFileSystemMounted(part1_));
  part1_->Vpb->Flags = VPB_MOUNTED | VPB_LOCKED;
  EXPECT_TRUE(KsIsFileSystemMounted(part1_));

  // The VPB is unlinked and the driver name restored before the device and the driver go away.
  part1_->Vpb->Flags = 0;
  part1_->Vpb->DeviceObject = nullptr;
  fsVolume->Vpb = nullptr;
  ZwClose(volume);
  IoDeleteDevice(fsVolume);
  fsDriver->DriverName = u"\\Driver\\ksfs";
  IoUnloadDriver(fsDriver);
}

TEST_F(KsDevices, InvalidateZeroesTheFirstClusterAndDismounts) {
  DiskExtension* disk = Extension(part2_);
  // Filling everything with 0xAA makes zeroed bytes easy to spot.
  std::memset(disk->content, 0xAA, sizeof disk->content);
  UNICODE_STRING name = UnicodeStringOver(u"\\Device\\KsDisk0Part2");
  // The first 4096 bytes, one allocation unit as the volume reports it, are zeroed and byte 4096
  // is left alone; the volume was locked once.
  ASSERT_EQ(KsInvalidateFileSystem(&name), STATUS_SUCCESS);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(disk->content[i], 0) << i;
  EXPECT_EQ(disk->content[4096], 0xAA);
  EXPECT_EQ(disk->locks.load(), 1);
  EXPECT_EQ(disk->dismounts.load(), 0);  // nothing mounted

  // A refused lock: the steps run again without it.
  std::memset(disk->content, 0xAA, sizeof disk->content);
  // The lock count rises by only one, not eleven, because this path tries the lock once, and the
  // zeroing still happens.
  disk->lockRefusals = -1;
  ASSERT_EQ(KsInvalidateFileSystem(&name), STATUS_SUCCESS);
  EXPECT_EQ(disk->content[0], 0);
  EXPECT_EQ(disk->locks.load(), 2);
  UNICODE_STRING missing = UnicodeStringOver(u"\\Device\\KsNoSuchDisk");
  // An unknown device name is reported as STATUS_OBJECT_NAME_NOT_FOUND.
  EXPECT_EQ(KsInvalidateFileSystem(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KsDevices, MissingPointersAreRefused) {
  std::uint64_t information = 0;
  STORAGE_DEVICE_NUMBER number;
  DRIVE_LAYOUT_INFORMATION_EX layout;
  std::int64_t length = 0;
  bool dynamic = false;
  EXPECT_EQ(KsDeviceControl(nullptr, IOCTL_VOLUME_ONLINE, nullptr, 0, nullptr, 0, &information),
            STATUS_INVALID_PARAMETER);
  // An input length of 4 with no input buffer is refused.
  EXPECT_EQ(KsDeviceControl(part1_, IOCTL_VOLUME_ONLINE, nullptr, 4, nullptr, 0, &information),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsGetStorageDeviceNumber(part1_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsGetStorageDeviceNumber(nullptr, &number), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsGetDriveLayout(nullptr, &layout), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsGetLength(part1_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsVolumeIsDynamic(nullptr, &dynamic), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsCreateDevice(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsLockVolume(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsDismountVolume(nullptr, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsInvalidateFileSystem(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsSetCompression(nullptr, &length, 2), STATUS_INVALID_PARAMETER);
  // After all the refusals, the fixture's devices still answer normally.
  EXPECT_EQ(KsGetLength(part1_, &length), STATUS_SUCCESS);
}
