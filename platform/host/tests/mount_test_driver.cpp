// A volume driver for the drive-letter tests: one disk-type volume "\Device\MountTestVolume"
// holding the image named by MOUNTTEST_IMAGE in memory and answering the mount-device
// queries, and a control device "\\.\MountTest" through which a test gives and removes
// letters and sends file-system controls to the top of the volume's stack.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/kernel/file.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"
#include "platform/kernel/logon.h"
#include "platform/kernel/mountmgr.h"

namespace {

// Input of the letter requests: the letter (16-bit) and a session-only byte.
constexpr std::uint32_t kAssignLetter = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Takes the same input as kAssignLetter and takes the letter away again, either from the caller's
// logon session or through the mount manager.
constexpr std::uint32_t kRemoveLetter = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: the 32-bit file-system control code.
constexpr std::uint32_t kFsControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kFlush = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Marks the root folder compressed, as a format with compression does.
constexpr std::uint32_t kCompressRoot = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Makes the folder "\made" below the volume, as the initial folders are made.
constexpr std::uint32_t kMakeFolder = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The target of every letter link, the answer to IOCTL_MOUNTDEV_QUERY_DEVICE_NAME and the prefix
// of the paths OpenBelowVolume opens.
constexpr char16_t kVolumeName[] = u"\\Device\\MountTestVolume";

DEVICE_OBJECT* control = nullptr;
DEVICE_OBJECT* volume = nullptr;
// Loaded once by DriverEntry; Transfer clips writes to its size, so it never grows.
std::vector<std::uint8_t> image;
std::mutex imageLock;

NTSTATUS Complete(IRP* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

std::u16string LetterLink(char16_t letter) { return std::u16string(u"\\DosDevices\\") + letter + u':'; }

NTSTATUS Send(DEVICE_OBJECT* device, std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint8_t major,
              std::vector<std::uint8_t>* output) {
  // The request goes to the highest device attached over the target, so a file system mounted on
  // the volume receives it; the reference taken here is released after the wait.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  // A buffered device control with no file object; an output vector must already have its size,
  // since that size becomes the output length.
  IRP* irp = IoBuildDeviceIoControlRequest(code, top, input.empty() ? nullptr : input.data(),
                                           static_cast<std::uint32_t>(input.size()), output ? output->data() : nullptr,
                                           output ? static_cast<std::uint32_t>(output->size()) : 0, false, &event,
                                           &ioStatus);
  // For file-system control and flush the major function of the prepared location is rewritten,
  // and the code is copied to where a file-system control receiver reads it.
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  if (major == IRP_MJ_FILE_SYSTEM_CONTROL) {
    next->MajorFunction = major;
    next->Parameters.FileSystemControl.FsControlCode = code;
  } else if (major == IRP_MJ_FLUSH_BUFFERS) {
    next->MajorFunction = major;
  }
  const NTSTATUS status = IoCallDriverAndWait(top, irp, &event, &ioStatus);
  top->Dereference();
  return status;
}

NTSTATUS SendToMountManager(std::uint32_t code, const std::vector<std::uint8_t>& input) {
  KObject* object = nullptr;
  NTSTATUS status = ObLookupObject(kMountPointManagerName, &object);
  if (!NT_SUCCESS(status)) return status;
  // Room for any reply; the reply itself is dropped and only the status is returned.
  std::vector<std::uint8_t> reply(4096);
  status = Send(static_cast<DEVICE_OBJECT*>(object), code, input, IRP_MJ_DEVICE_CONTROL, &reply);
  object->Dereference();
  return status;
}

// The letter link in the DosDevices folder of the requester's logon session, found from the
// effective token of the thread that sent the IRP.
std::u16string SessionLink(IRP* irp, char16_t letter) {
  TOKEN* token = PsReferenceEffectiveToken(irp->Tail.Overlay.Thread);
  const std::u16string link = SeLogonSessionDosDevices(token->authenticationId) + u"\\" + letter + u':';
  token->Dereference();
  return link;
}

// Input: the letter as 16-bit little-endian at byte 0 and the session-only flag at byte 2, so
// fewer than 3 bytes are refused before anything is read.
NTSTATUS Letter(IRP* irp, bool assign, const std::uint8_t* in, std::uint32_t length) {
  if (length < 3) return STATUS_INVALID_PARAMETER;
  const char16_t letter = static_cast<char16_t>(le::Get16(in));
  // A session-only letter is a plain symbolic link, made or removed directly without the mount
  // manager.
  if (in[2]) {
    const std::u16string link = SessionLink(irp, letter);
    UNICODE_STRING linkName = UnicodeStringOver(link);
    UNICODE_STRING target = UnicodeStringOver(kVolumeName);
    return assign ? IoCreateSymbolicLink(&linkName, &target) : IoDeleteSymbolicLink(&linkName);
  }
  // A global letter goes through the mount manager, e.g. "\DosDevices\M:" for letter M, pointing
  // at the volume name.
  if (assign) return SendToMountManager(IOCTL_MOUNTMGR_CREATE_POINT, MakeMountMgrCreatePointInput(LetterLink(letter), kVolumeName));
  return SendToMountManager(IOCTL_MOUNTMGR_DELETE_POINTS, MakeMountMgrMountPoint({LetterLink(letter), {}, u""}));
}

// Opens a folder below the volume as a kernel handle with synchronous I/O, e.g. "\made" gives
// "\Device\MountTestVolume\made".
NTSTATUS OpenBelowVolume(const char16_t* path, std::uint32_t disposition, HANDLE* handle) {
  const std::u16string name = std::u16string(kVolumeName) + path;
  UNICODE_STRING objectName = UnicodeStringOver(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK ioStatus;
  return ZwCreateFile(handle, FILE_ALL_ACCESS, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition,
                      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS CompressRoot() {
  HANDLE root = nullptr;
  NTSTATUS status = OpenBelowVolume(u"\\", FILE_OPEN, &root);
  if (!NT_SUCCESS(status)) return status;
  // The format is read as 16-bit little-endian, so the default format is written low byte first
  // with a zero high byte.
  std::uint8_t format[2] = {COMPRESSION_FORMAT_DEFAULT, 0};
  IO_STATUS_BLOCK ioStatus;
  status = ZwFsControlFile(root, nullptr, nullptr, nullptr, &ioStatus, FSCTL_SET_COMPRESSION, format, sizeof format,
                           nullptr, 0);
  ZwClose(root);
  return status;
}

// FILE_OPEN_IF opens the folder if it is present, so repeating the request succeeds; the handle is
// only needed to make it.
NTSTATUS MakeFolder() {
  HANDLE folder = nullptr;
  const NTSTATUS status = OpenBelowVolume(u"\\made", FILE_OPEN_IF, &folder);
  if (NT_SUCCESS(status)) ZwClose(folder);
  return status;
}

// Every request is completed here with Information 0, so the test gets back only a status.
NTSTATUS ControlRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.DeviceIoControl;
  const auto* in = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (p.IoControlCode) {
    case kAssignLetter:
    case kRemoveLetter:
      return Complete(irp, Letter(irp, p.IoControlCode == kAssignLetter, in, p.InputBufferLength), 0);
    case kFsControl:
      // The code is the first 4 input bytes, little-endian, and is sent with no input or output
      // buffer.
      if (p.InputBufferLength < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      return Complete(irp, Send(volume, le::Get32(in), {}, IRP_MJ_FILE_SYSTEM_CONTROL, nullptr), 0);
    case kFlush:
      return Complete(irp, Send(volume, 0, {}, IRP_MJ_FLUSH_BUFFERS, nullptr), 0);
    case kCompressRoot:
      return Complete(irp, CompressRoot(), 0);
    case kMakeFolder:
      return Complete(irp, MakeFolder(), 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Writes a zeroed header of header bytes whose last two bytes hold the data length, then the data
// itself.
NTSTATUS Reply(IRP* irp, std::uint32_t header, const void* bytes, std::size_t length) {
  const std::uint32_t room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (room < header) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  std::memset(out, 0, header);
  le::Put16(out + header - 2, static_cast<std::uint16_t>(length));
  // The header fits but the data does not: the header with the full length comes back with
  // STATUS_BUFFER_OVERFLOW, so the caller learns the size to retry with.
  if (room < header + length) return Complete(irp, STATUS_BUFFER_OVERFLOW, header);
  std::memcpy(out + header, bytes, length);
  return Complete(irp, STATUS_SUCCESS, header + length);
}

NTSTATUS VolumeControl(IRP* irp) {
  // A fixed id, so the volume reports the same unique id on every load.
  static const std::uint8_t uniqueId[16] = {'m', 'o', 'u', 'n', 't', 't', 'e', 's', 't', 'v', 'o', 'l', 'u', 'm', 'e', 1};
  const std::u16string_view name = kVolumeName;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
      return Reply(irp, MOUNTDEV_NAME_HEADER_SIZE, uniqueId, sizeof uniqueId);
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
      // The length is in bytes, two per UTF-16 unit.
      return Reply(irp, MOUNTDEV_NAME_HEADER_SIZE, name.data(), name.size() * 2);
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < 8) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      }
      le::Put64(static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer), image.size());
      return Complete(irp, STATUS_SUCCESS, 8);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS Transfer(IRP* irp, bool write) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const std::int64_t offset = stack->Parameters.Read.ByteOffset;
  const std::uint32_t length = stack->Parameters.Read.Length;
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= image.size()) return Complete(irp, STATUS_END_OF_FILE, 0);
  // Clipped at the image end: a 1000-byte image with offset 900 and length 512 gives n = 100,
  // which is reported as Information.
  const std::size_t n = std::min<std::size_t>(length, image.size() - static_cast<std::size_t>(offset));
  // The volume uses direct I/O, so the caller's buffer arrives as an MDL and is mapped here.
  auto* buffer = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  std::lock_guard guard(imageLock);
  if (write) std::memcpy(image.data() + offset, buffer, n);
  else std::memcpy(buffer, image.data() + offset, n);
  return Complete(irp, STATUS_SUCCESS, n);
}

// One routine serves both devices; create, cleanup and close always succeed, and reads and writes
// reach only the volume.
NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      return device == control ? ControlRequest(irp) : VolumeControl(irp);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      if (device != volume) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      return Transfer(irp, IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace

// Loading fails when MOUNTTEST_IMAGE is unset or its file reads as empty, which includes a file
// that cannot be opened.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  const char* path = std::getenv("MOUNTTEST_IMAGE");
  if (!path) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::ifstream file(path, std::ios::binary);
  image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (image.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;

  for (auto& major : driver->MajorFunction) major = Dispatch;
  UNICODE_STRING controlName = UnicodeStringOver(u"\\Device\\MountTest");
  UNICODE_STRING everyone = UnicodeStringOver(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)");
  NTSTATUS status = IoCreateDeviceSecure(driver, 0, &controlName, FILE_DEVICE_UNKNOWN, 0, false, &everyone, &control);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING link = UnicodeStringOver(u"\\??\\MountTest");
  // The link makes the control device reachable as "\\.\MountTest".
  IoCreateSymbolicLink(&link, &controlName);
  control->Flags &= ~DO_DEVICE_INITIALIZING;

  UNICODE_STRING volumeName = UnicodeStringOver(kVolumeName);
  UNICODE_STRING system = UnicodeStringOver(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  status = IoCreateDeviceSecure(driver, 0, &volumeName, FILE_DEVICE_DISK, 0, false, &system, &volume);
  if (!NT_SUCCESS(status)) return status;
  volume->Flags |= DO_DIRECT_IO;
  volume->Flags &= ~DO_DEVICE_INITIALIZING;
  volume->SectorSize = 512;
  return STATUS_SUCCESS;
}
