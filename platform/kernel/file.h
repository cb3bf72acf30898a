// Files: NT-style opens of host files and of devices, synchronous reads and writes,
// file information, device and file-system control through a handle, and sections.
//
// Names: "\??\" (or "\DosDevices\") followed by an absolute POSIX path names that host
// file; "\??\C:\x" names the host path "/x". Other names go through the object namespace
// (links, devices, device interfaces).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"

constexpr std::uint32_t OBJ_FORCE_ACCESS_CHECK = 0x00000400;

// Create dispositions.
constexpr std::uint32_t FILE_SUPERSEDE = 0;
constexpr std::uint32_t FILE_OPEN = 1;
constexpr std::uint32_t FILE_CREATE = 2;
constexpr std::uint32_t FILE_OPEN_IF = 3;
constexpr std::uint32_t FILE_OVERWRITE = 4;
constexpr std::uint32_t FILE_OVERWRITE_IF = 5;

// What an open did (IO_STATUS_BLOCK.Information).
constexpr std::uint64_t FILE_SUPERSEDED = 0;
constexpr std::uint64_t FILE_OPENED = 1;
constexpr std::uint64_t FILE_CREATED = 2;
constexpr std::uint64_t FILE_OVERWRITTEN = 3;

// Create options.
constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x00000001;
constexpr std::uint32_t FILE_WRITE_THROUGH = 0x00000002;
constexpr std::uint32_t FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr std::uint32_t FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr std::uint32_t FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr std::uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr std::uint32_t FILE_RANDOM_ACCESS = 0x00000800;
constexpr std::uint32_t FILE_DELETE_ON_CLOSE = 0x00001000;

// Share access.
constexpr std::uint32_t FILE_SHARE_READ = 0x1;
constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
constexpr std::uint32_t FILE_SHARE_DELETE = 0x4;
constexpr std::uint32_t FILE_SHARE_ALL = 0x7;

// File attributes.
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x0001;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x0010;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x0020;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x0080;
constexpr std::uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x0200;
constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x0800;

// IoCreateFile options.
constexpr std::uint32_t IO_FORCE_ACCESS_CHECK = 0x0001;
constexpr std::uint32_t IO_NO_PARAMETER_CHECKING = 0x0100;
enum CREATE_FILE_TYPE : std::uint32_t { CreateFileTypeNone = 0 };

// Opens or creates a file or device. With IO_FORCE_ACCESS_CHECK (or OBJ_FORCE_ACCESS_CHECK
// in the attributes) the open is checked for the current thread's token as an open from
// user mode would be: a host file is opened with that token's Unix identity, a device's
// security is checked against the token. The handle is a kernel handle (ZwClose). With a
// device hint, a device open sends its create request to that device.
NTSTATUS IoCreateFileSpecifyDeviceObjectHint(HANDLE* fileHandle, ACCESS_MASK desiredAccess,
                                             const OBJECT_ATTRIBUTES* objectAttributes, IO_STATUS_BLOCK* ioStatus,
                                             const std::int64_t* allocationSize, std::uint32_t fileAttributes,
                                             std::uint32_t shareAccess, std::uint32_t disposition,
                                             std::uint32_t createOptions, void* eaBuffer, std::uint32_t eaLength,
                                             CREATE_FILE_TYPE createFileType, void* internalParameters,
                                             std::uint32_t options, void* deviceObject);
NTSTATUS ZwCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                      IO_STATUS_BLOCK* ioStatus, const std::int64_t* allocationSize, std::uint32_t fileAttributes,
                      std::uint32_t shareAccess, std::uint32_t disposition, std::uint32_t createOptions,
                      void* eaBuffer, std::uint32_t eaLength);
NTSTATUS ZwOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                    IO_STATUS_BLOCK* ioStatus, std::uint32_t shareAccess, std::uint32_t openOptions);

using PIO_APC_ROUTINE = void (*)(void* context, IO_STATUS_BLOCK* ioStatus, std::uint32_t reserved);

// Synchronous I/O at a byte offset (null: the file's current position). Reading at or
// past the end gives STATUS_END_OF_FILE. The event, when given, is signalled at the end.
NTSTATUS ZwReadFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                    IO_STATUS_BLOCK* ioStatus, void* buffer, std::uint32_t length, const std::int64_t* byteOffset,
                    const std::uint32_t* key);
NTSTATUS ZwWriteFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                     IO_STATUS_BLOCK* ioStatus, const void* buffer, std::uint32_t length,
                     const std::int64_t* byteOffset, const std::uint32_t* key);
NTSTATUS ZwFlushBuffersFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus);

enum FILE_INFORMATION_CLASS : std::uint32_t {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileNameInformation = 9,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileNetworkOpenInformation = 34,
};

// FILE_BASIC_INFORMATION, 40 bytes: four times (100-ns since 1601), then the attributes.
struct FILE_BASIC_INFORMATION {
  std::int64_t CreationTime = 0;
  std::int64_t LastAccessTime = 0;
  std::int64_t LastWriteTime = 0;
  std::int64_t ChangeTime = 0;
  std::uint32_t FileAttributes = 0;
};
constexpr std::uint32_t FILE_BASIC_INFORMATION_SIZE = 40;
FILE_BASIC_INFORMATION ReadFileBasicInformation(const std::uint8_t* at);

// FILE_STANDARD_INFORMATION, 24 bytes.
struct FILE_STANDARD_INFORMATION {
  std::int64_t AllocationSize = 0;
  std::int64_t EndOfFile = 0;
  std::uint32_t NumberOfLinks = 0;
  bool DeletePending = false;
  bool Directory = false;
};
constexpr std::uint32_t FILE_STANDARD_INFORMATION_SIZE = 24;
FILE_STANDARD_INFORMATION ReadFileStandardInformation(const std::uint8_t* at);

// FILE_NAME_INFORMATION: a 4-byte length in bytes, then the name ("\dir\file").
constexpr std::uint32_t FILE_NAME_INFORMATION_HEADER_SIZE = 4;
// FILE_POSITION_INFORMATION, FILE_END_OF_FILE_INFORMATION, FILE_ALLOCATION_INFORMATION:
// one 8-byte value. FILE_DISPOSITION_INFORMATION: one byte (delete or not).
constexpr std::uint32_t FILE_INT64_INFORMATION_SIZE = 8;
constexpr std::uint32_t FILE_DISPOSITION_INFORMATION_SIZE = 1;

// FILE_NETWORK_OPEN_INFORMATION, 56 bytes.
struct FILE_NETWORK_OPEN_INFORMATION {
  std::int64_t CreationTime = 0;
  std::int64_t LastAccessTime = 0;
  std::int64_t LastWriteTime = 0;
  std::int64_t ChangeTime = 0;
  std::int64_t AllocationSize = 0;
  std::int64_t EndOfFile = 0;
  std::uint32_t FileAttributes = 0;
};
constexpr std::uint32_t FILE_NETWORK_OPEN_INFORMATION_SIZE = 56;

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* information,
                                std::uint32_t length, FILE_INFORMATION_CLASS informationClass);
NTSTATUS ZwSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, const void* information,
                              std::uint32_t length, FILE_INFORMATION_CLASS informationClass);
// Attributes of a named file without opening it for access.
NTSTATUS ZwQueryFullAttributesFile(const OBJECT_ATTRIBUTES* objectAttributes,
                                   FILE_NETWORK_OPEN_INFORMATION* information);

enum FS_INFORMATION_CLASS : std::uint32_t { FileFsSizeInformation = 3 };
// FILE_FS_SIZE_INFORMATION, 24 bytes.
struct FILE_FS_SIZE_INFORMATION {
  std::int64_t TotalAllocationUnits = 0;
  std::int64_t AvailableAllocationUnits = 0;
  std::uint32_t SectorsPerAllocationUnit = 0;
  std::uint32_t BytesPerSector = 0;
};
constexpr std::uint32_t FILE_FS_SIZE_INFORMATION_SIZE = 24;
void WriteFileFsSizeInformation(std::uint8_t* at, const FILE_FS_SIZE_INFORMATION& info);
FILE_FS_SIZE_INFORMATION ReadFileFsSizeInformation(const std::uint8_t* at);
NTSTATUS ZwQueryVolumeInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* information,
                                      std::uint32_t length, FS_INFORMATION_CLASS informationClass);

// Control requests through a handle: to the device's stack for a device open; a host
// file takes FSCTL_SET_SPARSE and FSCTL_SET_COMPRESSION.
NTSTATUS ZwDeviceIoControlFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                               IO_STATUS_BLOCK* ioStatus, std::uint32_t ioControlCode, const void* inputBuffer,
                               std::uint32_t inputLength, void* outputBuffer, std::uint32_t outputLength);
NTSTATUS ZwFsControlFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                         IO_STATUS_BLOCK* ioStatus, std::uint32_t fsControlCode, const void* inputBuffer,
                         std::uint32_t inputLength, void* outputBuffer, std::uint32_t outputLength);

// Opens the named device (kernel mode) and returns the open (referenced; dereferencing it
// closes the open) and the top of the device's stack.
NTSTATUS IoGetDeviceObjectPointer(const UNICODE_STRING* objectName, ACCESS_MASK desiredAccess, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device);

// The host path an NT name stands for, when it names a host file.
bool IoHostPathOfName(std::u16string_view name, std::string* hostPath);

// ---- Sections -------------------------------------------------------------------------

constexpr ACCESS_MASK SECTION_ALL_ACCESS = 0x000F001F;
constexpr std::uint32_t PAGE_READONLY = 0x02;
constexpr std::uint32_t PAGE_READWRITE = 0x04;
constexpr std::uint32_t SEC_COMMIT = 0x08000000;
enum SECTION_INHERIT : std::uint32_t { ViewShare = 1, ViewUnmap = 2 };
constexpr std::uint64_t MM_ALLOCATION_GRANULARITY = 0x10000;

// A section over an open host file (shared file mapping). A maximum size above the
// file's size extends the file (read/write pages); 0 takes the file's size.
NTSTATUS ZwCreateSection(HANDLE* sectionHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                         const std::int64_t* maximumSize, std::uint32_t pageProtection,
                         std::uint32_t allocationAttributes, HANDLE fileHandle);
// Maps a view at a section offset (a multiple of MM_ALLOCATION_GRANULARITY); a view size
// of 0 maps to the end of the section. Every process shares the host's address space here.
NTSTATUS ZwMapViewOfSection(HANDLE sectionHandle, HANDLE processHandle, void** baseAddress, std::uintptr_t zeroBits,
                            std::size_t commitSize, std::int64_t* sectionOffset, std::size_t* viewSize,
                            SECTION_INHERIT inheritDisposition, std::uint32_t allocationType,
                            std::uint32_t win32Protect);
NTSTATUS ZwUnmapViewOfSection(HANDLE processHandle, void* baseAddress);
