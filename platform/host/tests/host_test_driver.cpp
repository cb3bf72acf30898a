// A small driver the host tests load: a control device that echoes requests, names the
// requesting user and queues user-mode APCs, and a 1 MiB disk device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/ioctl.h"

namespace {

// These must equal the test's codes for the same requests.
constexpr std::uint32_t kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kQueueApc = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kSlow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Both the size of the in-memory disk and the length the disk reports.
constexpr std::uint64_t kDiskBytes = 1 << 20;

// Set in DriverEntry; Dispatch compares against them to tell which device a request is for.
DEVICE_OBJECT* control = nullptr;
DEVICE_OBJECT* disk = nullptr;
// Starts zeroed and lives only in memory, so writes last only as long as the driver stays loaded.
std::vector<std::uint8_t> diskBytes(kDiskBytes);

// Every path ends its request here and returns the same status it stored.
NTSTATUS Complete(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Reads 8 bytes little-endian whatever the host's byte order.
std::uint64_t Le(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

NTSTATUS ControlRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.DeviceIoControl;
  // With buffered I/O, input and output share this buffer, so Echo rewrites the input in place
  // before appending the uid.
  auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (p.IoControlCode) {
    case kEcho: {
      // Output: the input bytes plus one each, then the requesting user's uid.
      if (p.OutputBufferLength < p.InputBufferLength + 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      for (std::uint32_t i = 0; i < p.InputBufferLength; ++i) buffer[i] = static_cast<std::uint8_t>(buffer[i] + 1);
      // The token of the thread that sent the request gives the caller's uid, not the host's.
      TOKEN* token = PsReferenceEffectiveToken(irp->Tail.Overlay.Thread);
      std::memcpy(buffer + p.InputBufferLength, &token->uid, 4);
      token->Dereference();
      return Complete(irp, STATUS_SUCCESS, p.InputBufferLength + 4);
    }
    case kQueueApc: {
      // Exactly three 8-byte values: thread handle, routine, context.
      if (p.InputBufferLength != 24) return Complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
      const ObjectType type = ObjectType::Thread;
      void* thread = nullptr;
      // The handle is checked in the request's requestor mode; on failure that status completes
      // the request.
      NTSTATUS status = ObReferenceObjectByHandleMode(reinterpret_cast<HANDLE>(Le(buffer)), &type, irp->RequestorMode,
                                                      &thread);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      // Routine from bytes 8 to 16, context from 16 to 24, and a fixed first argument of 7.
      const UserApc apc{reinterpret_cast<void*>(Le(buffer + 8)), reinterpret_cast<void*>(Le(buffer + 16)),
                        reinterpret_cast<void*>(7), nullptr};
      status = KeInsertUserApc(static_cast<ETHREAD*>(thread), apc);
      // The reference taken above is dropped once the APC has been inserted.
      ObDereferenceObject(thread);
      return Complete(irp, status, 0);
    }
    case kSlow:
      KeDelayExecutionThread(RelativeMilliseconds(1500));
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DiskControl(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // The disk answers only the length query; the host uses it for the device file's size.
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_DISK_GET_LENGTH_INFO) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(kDiskBytes >> (8 * i));
  return Complete(irp, STATUS_SUCCESS, 8);
}

NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      // Any device control not sent to the control device goes to DiskControl.
      return device == control ? ControlRequest(irp) : DiskControl(irp);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      if (device != disk) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      const std::int64_t offset = stack->Parameters.Read.ByteOffset;
      const std::uint32_t length = stack->Parameters.Read.Length;
      // Offsets at or past the end read as end of file, so a read at exactly 1 MiB gives 0 bytes.
      if (offset < 0 || static_cast<std::uint64_t>(offset) >= kDiskBytes) return Complete(irp, STATUS_END_OF_FILE, 0);
      // Clamped to the bytes left, e.g. 768 KiB at 896 KiB gives 128 KiB.
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kDiskBytes - offset));
      // The disk uses direct I/O, so the caller's data arrives through the MDL for both
      // directions.
      auto* buffer = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      if (stack->MajorFunction == IRP_MJ_READ) std::memcpy(buffer, diskBytes.data() + offset, n);
      else std::memcpy(diskBytes.data() + offset, buffer, n);
      return Complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_SHUTDOWN: {
      // Leaves a mark the test can see after the host has ended.
      if (const char* marker = std::getenv("HOSTTEST_SHUTDOWN_MARKER")) {
        if (std::FILE* f = std::fopen(marker, "w")) std::fclose(f);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // Every major function goes to Dispatch, which picks the device and branch itself.
  for (auto& major : driver->MajorFunction) major = Dispatch;
  UNICODE_STRING controlName = UnicodeStringOver(u"\\Device\\HostTest");
  UNICODE_STRING everyone = UnicodeStringOver(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)");
  NTSTATUS status = IoCreateDeviceSecure(driver, 0, &controlName, FILE_DEVICE_UNKNOWN, 0, false, &everyone, &control);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING link = UnicodeStringOver(u"\\??\\HostTest");
  // Lets user mode open the control device as \\.\HostTest.
  IoCreateSymbolicLink(&link, &controlName);
  control->Flags &= ~DO_DEVICE_INITIALIZING;

  UNICODE_STRING diskName = UnicodeStringOver(u"\\Device\\HostTestDisk");
  // Differs from the control device's descriptor in its last entry, which gives built-in users
  // read access only.
  UNICODE_STRING usersRead = UnicodeStringOver(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
  status = IoCreateDeviceSecure(driver, 0, &diskName, FILE_DEVICE_DISK, 0, false, &usersRead, &disk);
  if (!NT_SUCCESS(status)) return status;
  disk->Flags |= DO_DIRECT_IO;
  disk->Flags &= ~DO_DEVICE_INITIALIZING;
  disk->SectorSize = 512;
  // Without this registration the disk would get no IRP_MJ_SHUTDOWN, and no marker would be
  // written.
  IoRegisterShutdownNotification(disk);
  return STATUS_SUCCESS;
}
