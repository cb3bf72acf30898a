/*
 * Checks which object names map to host files, the little-endian layout of partition records, and
 * the fixed control codes. It also covers device-interface registration with plug-and-play
 * notifications, process-creation notify routines, and whether ZwCreateFile options reach the host
 * file descriptor. The last test removes the temporary directory it makes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kernel/file.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/psnotify.h"

TEST(HostNames, DosPrefixesNameHostFiles) {
  struct Case {
    std::u16string name;
    bool host;
    std::string path;
  };
  const Case cases[] = {
      {u"\\??\\/home/u/disk.img", true, "/home/u/disk.img"},
      {u"\\DosDevices\\/tmp/a\\b", true, "/tmp/a/b"},
      {u"\\??\\C:\\var\\img", true, "/var/img"},
      {u"\\??\\c:", true, "/"},
      {u"\\??\\R:\\x", false, ""},
      {u"\\Device\\Foo", false, ""},
      {u"relative", false, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(IoHostPathOfName(c.name, &path), c.host) << Utf16ToUtf8(c.name);
    // The path is compared only for names that map to host files.
    if (c.host) {
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(ControlRecords, PartitionInformationExRoundTrip) {
  PARTITION_INFORMATION_EX info;
  info.PartitionStyle = PARTITION_STYLE_MBR;
  info.StartingOffset = 0x100000;
  info.PartitionLength = 0x7FF00000;
  info.PartitionNumber = 2;
  info.MbrPartitionType = 0x07;
  info.MbrBootIndicator = true;
  info.MbrHiddenSectors = 2048;
  std::uint8_t bytes[PARTITION_INFORMATION_EX_SIZE];
  WritePartitionInformationEx(bytes, info);
  // Fields sit little-endian at fixed offsets: the starting offset at 8, the partition type at 32
  // and the hidden sectors at 36.
  EXPECT_EQ(le::Get64(bytes + 8), 0x100000u);
  EXPECT_EQ(bytes[32], 0x07);
  EXPECT_EQ(le::Get32(bytes + 36), 2048u);
  const PARTITION_INFORMATION_EX back = ReadPartitionInformationEx(bytes);
  EXPECT_EQ(back.PartitionLength, info.PartitionLength);
  EXPECT_EQ(back.PartitionNumber, 2u);
  EXPECT_TRUE(back.MbrBootIndicator);
  // The four control codes must keep these exact numeric values.
  EXPECT_EQ(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 0x00070050u);
  EXPECT_EQ(IOCTL_STORAGE_GET_DEVICE_NUMBER, 0x002D1080u);
  EXPECT_EQ(FSCTL_LOCK_VOLUME, 0x00090018u);
  EXPECT_EQ(IOCTL_VOLUME_ONLINE, 0x0056C008u);
}

TEST(ControlRecords, DriveLayoutRefusesACountBeyondTheBuffer) {
  DRIVE_LAYOUT_INFORMATION_EX layout;
  layout.PartitionEntry.resize(3);
  // DriveLayoutExSize(3) is exactly the room for three entries, so the read succeeds at that size
  // and fails one byte short.
  std::vector<std::uint8_t> bytes(DriveLayoutExSize(3));
  WriteDriveLayoutEx(bytes.data(), layout);
  DRIVE_LAYOUT_INFORMATION_EX read;
  EXPECT_TRUE(ReadDriveLayoutEx(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read));
  EXPECT_EQ(read.PartitionEntry.size(), 3u);
  EXPECT_FALSE(ReadDriveLayoutEx(bytes.data(), static_cast<std::uint32_t>(bytes.size()) - 1, &read));
}

namespace {

// A driver entry that does nothing, because the test sets up the device itself.
NTSTATUS NoEntry(DRIVER_OBJECT*, UNICODE_STRING*) { return STATUS_SUCCESS; }

struct Seen {
  int arrivals = 0;
  int removals = 0;
};

// Counts arrival and removal events by comparing the event GUID; any other event is ignored.
NTSTATUS CountChange(void* notification, void* context) {
  auto* change = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notification);
  auto* seen = static_cast<Seen*>(context);
  if (change->Event == GUID_DEVICE_INTERFACE_ARRIVAL) ++seen->arrivals;
  if (change->Event == GUID_DEVICE_INTERFACE_REMOVAL) ++seen->removals;
  return STATUS_SUCCESS;
}

}  // namespace

TEST(DeviceInterfaces, EnableNotifiesListsAndDeletionRemoves) {
  DRIVER_OBJECT* driver = nullptr;
  ASSERT_EQ(IoCreateDriver(u"ifacetest", NoEntry, nullptr, &driver), STATUS_SUCCESS);
  ObCreateDirectory(u"\\Device");  // may exist already
  DEVICE_OBJECT* device = nullptr;
  UNICODE_STRING name = UnicodeStringOver(u"\\Device\\IfaceDisk");
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, false, &device), STATUS_SUCCESS);
  device->Flags &= ~DO_DEVICE_INITIALIZING;

  Seen seen;
  void* entry = nullptr;
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, &GUID_DEVINTERFACE_DISK, driver,
                                           CountChange, &seen, &entry),
            STATUS_SUCCESS);
  UNICODE_STRING link{};
  // Registering alone does not notify; the callback sees an arrival only when the interface is
  // enabled.
  ASSERT_EQ(IoRegisterDeviceInterface(device, &GUID_DEVINTERFACE_DISK, nullptr, &link), STATUS_SUCCESS);
  EXPECT_EQ(StringView(link), u"\\??\\Device#IfaceDisk#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
  EXPECT_EQ(seen.arrivals, 0);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, true), STATUS_SUCCESS);
  EXPECT_EQ(seen.arrivals, 1);

  char16_t* list = nullptr;
  ASSERT_EQ(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_DISK, nullptr, 0, &list), STATUS_SUCCESS);
  // With one enabled interface, the list's first string is the link, and std::u16string stops at
  // its terminating NUL.
  EXPECT_EQ(std::u16string(list), std::u16string(StringView(link)));
  ExFreePool(list);

  // The interface name opens the device.
  FILE_OBJECT* file = nullptr;
  DEVICE_OBJECT* opened = nullptr;
  // IoGetDeviceObjectPointer opens the device through its create dispatch, so a handler that
  // completes with success is installed first.
  driver->MajorFunction[IRP_MJ_CREATE] = [](DEVICE_OBJECT*, IRP* irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_DATA, &file, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, device);
  ObDereferenceObject(file);

  // Deleting the device reports the interface's removal and empties the list, whose first
  // character is then the terminator.
  IoDeleteDevice(device);
  EXPECT_EQ(seen.removals, 1);
  ASSERT_EQ(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_DISK, nullptr, 0, &list), STATUS_SUCCESS);
  EXPECT_EQ(list[0], 0);
  ExFreePool(list);
  EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
  RtlFreeUnicodeString(&link);
  IoUnloadDriver(driver);
}

namespace {
// These are globals because the notify routine is a plain function with no context argument.
std::atomic<int> creations{0};
std::atomic<std::uint32_t> lastPid{0};
void OnProcess(HANDLE, HANDLE processId, bool create) {
  if (create) ++creations;
  // The process id arrives as a handle, and its pointer value is the pid.
  lastPid = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(processId));
}
}  // namespace

TEST(ProcessNotification, RoutinesSeeNewClientsUntilRemoved) {
  // Removing a routine that is not registered fails with STATUS_PROCEDURE_NOT_FOUND.
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(OnProcess, true), STATUS_PROCEDURE_NOT_FOUND);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(OnProcess, false), STATUS_SUCCESS);
  TOKEN* token = SeCreateUserToken(1000, 1000, {}, false, 0x1234, 1);
  EPROCESS* process = PsCreateClientProcess(4242, token);
  PsNotifyProcessCreated(process, 1);
  EXPECT_EQ(creations.load(), 1);
  EXPECT_EQ(lastPid.load(), 4242u);
  EPROCESS* found = nullptr;
  // The lookup adds a reference, which the Dereference call releases.
  ASSERT_EQ(PsLookupProcessByProcessId(PidToHandle(4242), &found), STATUS_SUCCESS);
  EXPECT_EQ(found, process);
  found->Dereference();
  PsNotifyProcessExited(process);
  // After the exit notification, the pid can no longer be looked up.
  EXPECT_NE(PsLookupProcessByProcessId(PidToHandle(4242), &found), STATUS_SUCCESS);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(OnProcess, true), STATUS_SUCCESS);
  // Once removed, the routine no longer sees creations, so the count stays at 1.
  PsNotifyProcessCreated(process, 1);
  EXPECT_EQ(creations.load(), 1);
  PsNotifyProcessExited(process);
  process->Dereference();
  token->Dereference();
}

TEST(HostFiles, CreateOptionsReachTheOpen) {
  char pattern[] = "/tmp/qvoptsXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::u16string name = u"\\??\\" + Utf8ToUtf16(dir + "/image");
  UNICODE_STRING text = UnicodeStringOver(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK ioStatus;
  HANDLE handle = nullptr;
  const std::int64_t allocation = 1 << 20;
  // Creates the file with FILE_CREATE and a 1 MiB allocation size; each create option is then
  // checked against a file-object flag or the host descriptor.
  ASSERT_EQ(ZwCreateFile(&handle, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &attributes, &ioStatus, &allocation,
                         FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH |
                             FILE_NO_INTERMEDIATE_BUFFERING | FILE_SEQUENTIAL_ONLY,
                         nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(ioStatus.Information, FILE_CREATED);
  void* object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, ObjectType::File, &object), STATUS_SUCCESS);
  auto* file = static_cast<FILE_OBJECT*>(object);
  EXPECT_NE(file->Flags & FO_SYNCHRONOUS_IO, 0u);
  EXPECT_NE(file->Flags & FO_WRITE_THROUGH, 0u);
  EXPECT_NE(file->Flags & FO_NO_INTERMEDIATE_BUFFERING, 0u);
  EXPECT_NE(file->Flags & FO_SEQUENTIAL_ONLY, 0u);
  EXPECT_NE(fcntl(file->fd, F_GETFL) & O_DSYNC, 0);  // writes reach the disk before they complete
  struct stat st;
  ASSERT_EQ(fstat(file->fd, &st), 0);
  // Reserving the allocation leaves the file size at 0.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_GE(st.st_blocks * 512, allocation);  // the asked allocation is reserved
  file->Dereference();
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  // The first close removed the handle, so a second close is rejected.
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  // Removes the file and then the temporary directory, which must be empty for rmdir.
  unlink((dir + "/image").c_str());
  rmdir(dir.c_str());
}
