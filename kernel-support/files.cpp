/*
 * Wraps kernel file calls. Paths are turned into NT names before opening, reads and writes run
 * synchronously at an explicit offset, and information queries either decode fixed little-endian
 * layouts or grow their buffer until the data fits. Whether a path exists is judged from the
 * status of an attribute query. Section windows map a file-backed section into the state's home
 * process one view at a time: KsCreateSectionWindow makes the section, KsMapSectionWindow reuses
 * or replaces the current view, and KsCloseSectionWindow unmaps the view, closes what the window
 * owns and frees the window.
 */
#include <string>

#include "kernel-support/ks_files.h"
#include "kernel-support/ks_state.h"
#include "platform/kernel/le.h"

namespace {

constexpr std::uint32_t kSectionTag = PoolTag("Xsct");
constexpr ACCESS_MASK kAllAccess = 0x1F01FF;
constexpr ACCESS_MASK kReadAccess = 0x100089;
constexpr std::uint32_t kFirstVolumeInfoSize = 128;

// True for "X:" followed by anything, where X is an ASCII letter of either case.
bool IsDriveLetterForm(std::u16string_view path) {
  return path.size() >= 2 && path[1] == u':' &&
         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// The NT name of a path: drive-letter paths get "\??\" in front.
NTSTATUS NtNameOf(const UNICODE_STRING* path, std::u16string* name) {
  const std::u16string_view text = StringView(*path);
  if (!text.empty() && text[0] == u'\\') {
    *name = std::u16string(text);
    return STATUS_SUCCESS;
  }
  if (!IsDriveLetterForm(text)) return STATUS_OBJECT_NAME_INVALID;
  *name = u"\\??\\" + std::u16string(text);
  // UNICODE_STRING lengths are 16-bit byte counts, so the prefixed name must fit in 0xFFFE bytes.
  if (name->size() * 2 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KsCreateFile(HANDLE* handle, const UNICODE_STRING* path, ACCESS_MASK desiredAccess, std::uint32_t shareAccess,
                      std::uint32_t disposition, std::uint32_t createOptions, const std::int64_t* allocationSize,
                      DEVICE_OBJECT* deviceHint, bool forceAccessCheck, std::uint64_t* information) {
  // A null handle is allowed only for dispositions that can create. The file is then made or
  // opened for that effect alone, and the handle is closed at once.
  if (!path || (!handle && disposition == FILE_OPEN)) return STATUS_INVALID_PARAMETER;
  if (handle) *handle = nullptr;
  std::u16string name;
  NTSTATUS status = NtNameOf(path, &name);
  if (!NT_SUCCESS(status)) return status;
  // ntName borrows name's buffer, so name must outlive the create call.
  UNICODE_STRING ntName = UnicodeStringOver(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &ntName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK ioStatus;
  HANDLE opened = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT is always added, so later reads and writes finish before they
  // return. forceAccessCheck adds IO_FORCE_ACCESS_CHECK, so access is checked even though the
  // handle is a kernel handle.
  status = IoCreateFileSpecifyDeviceObjectHint(&opened, desiredAccess, &attributes, &ioStatus, allocationSize,
                                               FILE_ATTRIBUTE_NORMAL, shareAccess, disposition,
                                               createOptions | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0,
                                               CreateFileTypeNone, nullptr, forceAccessCheck ? IO_FORCE_ACCESS_CHECK : 0,
                                               deviceHint);
  if (!NT_SUCCESS(status)) return status;
  // The create's Information value, which tells, for example, whether the file was opened or
  // created.
  if (information) *information = ioStatus.Information;
  if (handle) {
    *handle = opened;
  } else {
    ZwClose(opened);
  }
  return STATUS_SUCCESS;
}

NTSTATUS KsOpenExistingFile(HANDLE* handle, const UNICODE_STRING* path, bool allAccess, std::uint32_t shareAccess,
                            bool forceAccessCheck) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  // allAccess picks one of the two fixed access masks above. The file must already exist and must
  // not be a directory.
  return KsCreateFile(handle, path, allAccess ? kAllAccess : kReadAccess, shareAccess, FILE_OPEN,
                      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, nullptr, forceAccessCheck);
}

NTSTATUS KsWriteFile(HANDLE handle, const void* buffer, std::uint32_t length, std::int64_t offset,
                     std::uint32_t* bytesWritten) {
  if (!handle || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  IO_STATUS_BLOCK ioStatus;
  // The offset is passed by address, so each call names its own position instead of using the
  // file's current one.
  const NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, length, &offset, nullptr);
  if (bytesWritten) *bytesWritten = static_cast<std::uint32_t>(ioStatus.Information);
  return status;
}

NTSTATUS KsReadFile(HANDLE handle, void* buffer, std::uint32_t length, std::int64_t offset, std::uint32_t* bytesRead) {
  if (!handle || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  IO_STATUS_BLOCK ioStatus;
  const NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, length, &offset, nullptr);
  if (bytesRead) *bytesRead = static_cast<std::uint32_t>(ioStatus.Information);
  return status;
}

NTSTATUS KsQueryStandardInformation(HANDLE handle, FILE_STANDARD_INFORMATION* information) {
  if (!handle || !information) return STATUS_INVALID_PARAMETER;
  std::uint8_t buffer[FILE_STANDARD_INFORMATION_SIZE];
  IO_STATUS_BLOCK ioStatus;
  const NTSTATUS status = ZwQueryInformationFile(handle, &ioStatus, buffer, sizeof buffer, FileStandardInformation);
  // The raw buffer is decoded into the structure only when the query succeeds.
  if (NT_SUCCESS(status)) *information = ReadFileStandardInformation(buffer);
  return status;
}

NTSTATUS KsQueryFileSize(HANDLE handle, std::int64_t* size) {
  if (!size) return STATUS_INVALID_PARAMETER;
  FILE_STANDARD_INFORMATION information;
  const NTSTATUS status = KsQueryStandardInformation(handle, &information);
  if (NT_SUCCESS(status)) *size = information.EndOfFile;
  return status;
}

NTSTATUS KsSetEndOfFile(HANDLE handle, std::int64_t endOfFile) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  std::uint8_t buffer[FILE_INT64_INFORMATION_SIZE];
  // The new end of file, written as 64-bit little-endian, which is the layout
  // FileEndOfFileInformation expects.
  le::Put64(buffer, static_cast<std::uint64_t>(endOfFile));
  IO_STATUS_BLOCK ioStatus;
  return ZwSetInformationFile(handle, &ioStatus, buffer, sizeof buffer, FileEndOfFileInformation);
}

NTSTATUS KsSetDeleteDisposition(HANDLE handle, bool deleteFile) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  // Only the first byte is set: 1 marks the file for deletion when its last handle closes, and 0
  // cancels the mark.
  const std::uint8_t buffer[FILE_DISPOSITION_INFORMATION_SIZE] = {static_cast<std::uint8_t>(deleteFile)};
  IO_STATUS_BLOCK ioStatus;
  return ZwSetInformationFile(handle, &ioStatus, buffer, sizeof buffer, FileDispositionInformation);
}

NTSTATUS KsQueryFileName(HANDLE handle, UNICODE_STRING** name) {
  if (!handle || !name) return STATUS_INVALID_PARAMETER;
  *name = nullptr;
  // Starts at 256 bytes and doubles on STATUS_BUFFER_OVERFLOW while the reported name does not
  // fit. A 600-byte name with its 4-byte header grows the buffer from 256 to 512 to 1024. Growth
  // stops once the size reaches 0x20000.
  std::uint32_t size = 256;
  for (;;) {
    auto* buffer = static_cast<std::uint8_t*>(KsAllocate(size, PoolTag("X   "), PagedPool));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwQueryInformationFile(handle, &ioStatus, buffer, size, FileNameInformation);
    // The first 32 bits of the buffer hold the name's byte count, which is filled in on overflow
    // too; the name itself follows the header.
    const std::uint32_t bytes = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? le::Get32(buffer) : 0;
    if (status == STATUS_BUFFER_OVERFLOW && bytes + FILE_NAME_INFORMATION_HEADER_SIZE > size && size < 0x20000) {
      KsRelease(&buffer);
      size *= 2;
      continue;
    }
    if (NT_SUCCESS(status)) {
      // A name longer than 0xFFFE bytes cannot be held by a UNICODE_STRING.
      status = bytes > 0xFFFE ? STATUS_NAME_TOO_LONG
                              : KsCreateString(name, buffer + FILE_NAME_INFORMATION_HEADER_SIZE,
                                               static_cast<std::uint16_t>(bytes), static_cast<std::uint16_t>(bytes));
    }
    KsRelease(&buffer);
    return status;
  }
}

NTSTATUS KsSetSparse(HANDLE handle) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  const std::uint8_t setSparse = 1;
  IO_STATUS_BLOCK ioStatus;
  // A single input byte set to 1 turns the sparse attribute on.
  return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &ioStatus, FSCTL_SET_SPARSE, &setSparse, 1, nullptr, 0);
}

bool KsPathExists(const UNICODE_STRING* path) {
  if (!path) return false;
  std::u16string name;
  if (!NT_SUCCESS(NtNameOf(path, &name))) return false;
  UNICODE_STRING ntName = UnicodeStringOver(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &ntName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  FILE_NETWORK_OPEN_INFORMATION information;
  const NTSTATUS status = ZwQueryFullAttributesFile(&attributes, &information);
  // Only the listed not-found and bad-name statuses mean the path is absent. Any other status,
  // including access denied, counts as present.
  switch (status) {
    case STATUS_NOT_FOUND:
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
    case STATUS_BAD_NETWORK_PATH:
      return false;
    default:
      return true;
  }
}

NTSTATUS KsQueryVolumeSize(HANDLE handle, FILE_FS_SIZE_INFORMATION* information) {
  if (!handle || !information) return STATUS_INVALID_PARAMETER;
  // Starts at 128 bytes and doubles on STATUS_BUFFER_OVERFLOW until the size reaches 0x10000. The
  // structure is filled only when the call succeeded and returned at least its full size.
  for (std::uint32_t size = kFirstVolumeInfoSize;; size *= 2) {
    auto* buffer = static_cast<std::uint8_t*>(KsAllocate(size, PoolTag("X   "), PagedPool));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STATUS_BLOCK ioStatus;
    const NTSTATUS status = ZwQueryVolumeInformationFile(handle, &ioStatus, buffer, size, FileFsSizeInformation);
    if (NT_SUCCESS(status) && ioStatus.Information >= FILE_FS_SIZE_INFORMATION_SIZE) {
      *information = ReadFileFsSizeInformation(buffer);
    }
    KsRelease(&buffer);
    if (status == STATUS_BUFFER_OVERFLOW && size < 0x10000) continue;
    return status;
  }
}

// ---- Section windows ----------------------------------------------------------------------------

namespace {
// Window flags: the window closes the section, the window closes the file, and a view is currently
// mapped in the home process.
constexpr std::uint32_t kSectionOwned = 0x1;
constexpr std::uint32_t kFileOwned = 0x2;
constexpr std::uint32_t kProcessAttached = 0x4;
}  // namespace

// A section over one file and the single view currently mapped from it. viewOffset and viewLength
// describe the range actually mapped, not the last request.
struct KS_SECTION_WINDOW {
  HANDLE file = nullptr;
  HANDLE section = nullptr;
  std::int64_t maximumSize = 0;
  void* viewBase = nullptr;
  std::int64_t viewOffset = 0;
  std::size_t viewLength = 0;
  std::uint32_t flags = 0;
};

// ownsFile hands the file handle to the window, which closes it in KsCloseSectionWindow. If
// creation fails, the caller keeps the handle.
NTSTATUS KsCreateSectionWindow(KS_SECTION_WINDOW** window, HANDLE file, std::int64_t maximumSize, bool ownsFile) {
  if (!window || !file) return STATUS_INVALID_PARAMETER;
  *window = nullptr;
  auto* created = static_cast<KS_SECTION_WINDOW*>(KsAllocate(sizeof(KS_SECTION_WINDOW), kSectionTag));
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  *created = KS_SECTION_WINDOW{};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  const NTSTATUS status =
      ZwCreateSection(&created->section, SECTION_ALL_ACCESS, &attributes, &maximumSize, PAGE_READWRITE, SEC_COMMIT, file);
  if (!NT_SUCCESS(status)) {
    KsRelease(&created);
    return status;
  }
  created->file = file;
  created->maximumSize = maximumSize;
  created->flags = kSectionOwned | (ownsFile ? kFileOwned : 0);
  *window = created;
  return STATUS_SUCCESS;
}

NTSTATUS KsUnmapSectionWindow(KS_SECTION_WINDOW* window) {
  if (!window) return STATUS_INVALID_PARAMETER;
  if (!window->viewBase) return STATUS_SUCCESS;
  // Views always live in the state's home process, whichever process makes the call.
  const NTSTATUS status = ZwUnmapViewOfSection(KsState().homeProcessHandle, window->viewBase);
  // The window is reset even when the unmap fails, so the next map starts with no view.
  window->viewBase = nullptr;
  window->viewOffset = 0;
  window->viewLength = 0;
  window->flags &= ~kProcessAttached;
  return status;
}

NTSTATUS KsMapSectionWindow(KS_SECTION_WINDOW* window, std::int64_t offset, std::size_t length, void** address) {
  if (!window || !address || offset < 0 || length == 0) return STATUS_INVALID_PARAMETER;
  *address = nullptr;
  // A request that lies wholly inside the current view gets an address within it without
  // remapping.
  const bool inside = window->viewBase && offset >= window->viewOffset &&
                      static_cast<std::uint64_t>(offset - window->viewOffset) + length <= window->viewLength;
  if (inside) {
    *address = static_cast<std::uint8_t*>(window->viewBase) + (offset - window->viewOffset);
    return STATUS_SUCCESS;
  }
  // Any other request replaces the view; a failed map leaves the window with no view.
  KsUnmapSectionWindow(window);
  // Views start on an allocation-granularity boundary. With a granularity of 0x10000, an offset of
  // 0x12345 and a length of 0x100 map from 0x10000 for 0x2445 bytes, and the address returned is
  // base + 0x2345.
  std::int64_t viewOffset = offset - offset % static_cast<std::int64_t>(MM_ALLOCATION_GRANULARITY);
  std::size_t viewLength = length + static_cast<std::size_t>(offset - viewOffset);
  void* base = nullptr;
  // The system may round viewLength up. The returned length is kept, so later requests inside it
  // reuse the view.
  const NTSTATUS status = ZwMapViewOfSection(window->section, KsState().homeProcessHandle, &base, 0, viewLength,
                                             &viewOffset, &viewLength, ViewUnmap, 0, PAGE_READWRITE);
  if (!NT_SUCCESS(status)) return status;
  window->viewBase = base;
  window->viewOffset = viewOffset;
  window->viewLength = viewLength;
  window->flags |= kProcessAttached;
  *address = static_cast<std::uint8_t*>(base) + (offset - viewOffset);
  return STATUS_SUCCESS;
}

void KsCloseSectionWindow(KS_SECTION_WINDOW** window) {
  if (!window || !*window) return;
  KS_SECTION_WINDOW* closing = *window;
  // The view is unmapped before the section is closed; every successful create sets the section
  // flag.
  KsUnmapSectionWindow(closing);
  if (closing->flags & kSectionOwned) ZwClose(closing->section);
  if (closing->flags & kFileOwned) ZwClose(closing->file);
  // Frees the block and nulls the caller's pointer.
  KsRelease(window);
}

// Reports the current view and skips null outputs. A window with no view reports a null base,
// offset 0 and length 0.
void KsSectionWindowView(const KS_SECTION_WINDOW* window, void** base, std::int64_t* offset, std::size_t* length) {
  if (!window) return;
  if (base) *base = window->viewBase;
  if (offset) *offset = window->viewOffset;
  if (length) *length = window->viewLength;
}
