// The Win32 subset the client library and the programs use, over the host's socket:
// device handles, device control, the thread's last error, NT status conversion, and
// alertable waits that run the user-mode APCs the host delivers.
#pragma once

#include <cstdint>
#include <string>

using HANDLE = void*;
using BOOL = int;
using DWORD = std::uint32_t;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DELETE_PENDING = 303;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_WRONG_PASSWORD = 1323;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_DISK_CORRUPT = 1393;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_INVALID_STATE = 5023;
constexpr DWORD ERROR_NOT_CAPABLE = 775;
constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_OBJECT_NOT_FOUND = 4312;
constexpr DWORD ERROR_DEVICE_IN_USE = 2404;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_IMPLEMENTATION_LIMIT = 1292;
constexpr DWORD ERROR_DIRECTORY = 267;

constexpr DWORD GENERIC_READ_ACCESS = 0x80000000;
constexpr DWORD GENERIC_WRITE_ACCESS = 0x40000000;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD INFINITE = 0xFFFFFFFF;

DWORD GetLastError();
void SetLastError(DWORD error);
// The Win32 error for an NT status, for the statuses this system produces.
DWORD RtlNtStatusToDosError(std::int32_t status);

// Opens "\\.\Name" (the NT name "\??\Name") or an NT path. Returns INVALID_HANDLE_VALUE
// with the last error set on failure; ERROR_FILE_NOT_FOUND when the host is not running.
HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output,
                     DWORD outputLength, DWORD* bytesReturned, void* overlapped);

// The system's text for a Win32 error code (what FormatMessage gives for a system
// message), without a trailing line break; an empty string for a code it does not know.
const char* Win32ErrorText(DWORD error);

// Drive types of GetDriveTypeW.
constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
// The type of a drive root "X:": a fixed drive for every letter GetLogicalDrives reports
// (C:, the host's root, and each letter the host gave the caller), else no root.
DWORD GetDriveTypeW(const char16_t* rootPath);
// A bit per drive letter (bit 0 = A:) for every letter the host has given the caller,
// globally or for its logon session, and C: for the host's root.
DWORD GetLogicalDrives();
// Free and total space of a drive root ("R:\") from its mounted file system.
BOOL GetDiskFreeSpaceExW(const char16_t* rootPath, std::uint64_t* freeBytesAvailable, std::uint64_t* totalBytes,
                         std::uint64_t* totalFreeBytes);
// The file-system name of a drive root ("NTFS", "FAT32", "FAT", "exFAT"; "POSIX" for C:); a
// volume with no file system fails with ERROR_UNRECOGNIZED_VOLUME. The label is not known
// here: the volume name comes back empty, the serial number 0.
BOOL GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, char16_t* fileSystemName,
                           DWORD fileSystemNameSize);

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Attributes of a file named by a DOS path (a drive-letter path or an absolute POSIX
// path); INVALID_FILE_ATTRIBUTES with the last error set when they cannot be read.
DWORD GetFileAttributesW(const char16_t* path);
// The host file a DOS path names: "C:" is "/a/b", another letter is below the run
// directory's drive mounts, a POSIX path is itself; empty when it names nothing.
std::string DosPathToHostPath(const char16_t* path);

// The physical memory figures of GlobalMemoryStatusEx, in bytes.
struct MEMORYSTATUSEX {
  std::uint64_t ullTotalPhys = 0;
  std::uint64_t ullAvailPhys = 0;
};
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// The authentication id (logon id) of the calling thread's token, as the host gives it to
// this process: one per login.
BOOL GetTokenLogonId(std::uint64_t* logonId);
// The session of a process (every client process runs in session 1).
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
DWORD GetCurrentProcessId();

// Device-change broadcasts: a WM_DEVICECHANGE with a volume header, which the host passes
// to every connected program. Returns a positive value when it was handed to the host.
constexpr DWORD WM_DEVICECHANGE = 0x219;
constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_VOLUME = 2;
constexpr DWORD BSF_POSTMESSAGE = 0x10;
constexpr DWORD BSF_FORCEIFHUNG = 0x20;
constexpr DWORD BSF_NOTIMEOUTIFNOTHUNG = 0x40;
constexpr DWORD BSF_NOHANG = 0x08;
constexpr DWORD BSM_APPLICATIONS = 0x08;
constexpr DWORD BSM_ALLDESKTOPS = 0x10;
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  std::uint16_t dbcv_flags;
};
long BroadcastSystemMessageW(DWORD flags, DWORD* recipients, DWORD message, std::uint64_t wParam,
                             const DEV_BROADCAST_VOLUME* lParam);
// A program's side of the broadcasts: called with the event (wParam) and the drive mask
// of each device-change message the host passes on, on the connection's reader thread.
using DeviceChangeHandler = void (*)(DWORD event, DWORD driveMask, void* context);
BOOL ListenForDeviceChanges(DeviceChangeHandler handler, void* context);

// The shutdown privilege: held by administrators only.
BOOL EnableShutdownPrivilege();
constexpr DWORD EWX_REBOOT = 0x2;
constexpr DWORD EWX_FORCE = 0x4;
// Asks the host for a restart (shutdown, then a fresh start).
BOOL ExitWindowsEx(DWORD flags, DWORD reason);

// Makes the calling thread able to receive user-mode APCs from the host and returns the
// handle by which the host knows it (what a thread handle is to the engine).
HANDLE BindCurrentThreadForApcs();
// Alertable when asked: runs the APCs queued to this thread; returns WAIT_IO_COMPLETION
// when any ran, else 0 after the time.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
