// The Win32 pieces the programs use around the client library: file attributes, access
// for the Users group, folder chains, file searches, environment expansion, the shell's
// open verb, the running program's version, the system version, System Restore, the NT
// status message table and the ANSI code page (UTF-8 on this platform).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/user/win32.h"

constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;

// Sets the attribute word of a file or folder named by a DOS path. The word lives in the
// file system's own attribute store, which on this platform the NTFS drivers offer
// ("system.ntfs_attrib"); elsewhere the call fails with ERROR_NOT_SUPPORTED.
BOOL SetFileAttributesW(const char16_t* path, DWORD attributes);

// Rights of the built-in Users group, which on this platform is every local user.
constexpr DWORD USERS_READ = 0x1;
constexpr DWORD USERS_WRITE = 0x2;
constexpr DWORD USERS_EXECUTE = 0x4;
// Gives the Users group the rights on a file or folder named by a DOS path, keeping what
// the owner has: the group and other permission bits. Fails with ERROR_NOT_SUPPORTED when
// the file system's driver keeps no permissions.
BOOL GrantUsersAccess(const char16_t* path, DWORD rights);

// Creates a folder named by a DOS path with every missing parent (SHCreateDirectoryExW);
// ERROR_SUCCESS, ERROR_ALREADY_EXISTS when the folder was there, or the failure.
DWORD SHCreateDirectoryExW(const char16_t* path);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes = 0;
  std::uint64_t nFileSize = 0;
  std::u16string cFileName;
};
// The first file that matches a DOS path whose last part may hold the wildcards * and ?;
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when none does. Close with FindClose.
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* found);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
BOOL FindClose(HANDLE search);

// Replaces each %NAME% of the text with the environment variable's value (names are
// matched exactly; unknown ones stay as written). Returns the number of characters the
// result needs with its terminating zero; the result is written only when it fits.
DWORD ExpandEnvironmentStringsW(const char16_t* text, char16_t* buffer, DWORD size);

// Opens a file, folder or address with the desktop's default application (xdg-open).
// Returns a value above 32 on success, else an error code (ERROR_FILE_NOT_FOUND when no
// opener exists).
std::intptr_t ShellExecuteW(const char16_t* operation, const char16_t* file);

// The running program's file version from its version resource: the section ".qv_version"
// of the executable, four 16-bit numbers (major, minor, release, build) as
// VS_FIXEDFILEINFO's dwFileVersionMS and dwFileVersionLS hold them. FALSE with
// ERROR_RESOURCE_TYPE_NOT_FOUND when the program has none.
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
BOOL GetProgramFileVersion(DWORD* versionMS, DWORD* versionLS);

// The system version (RtlGetVersion): this platform answers as a current system, 10.0.
void GetSystemVersion(DWORD* major, DWORD* minor);

// Turns System Restore for a drive root on or off. This platform has no System Restore:
// the call fails with ERROR_NOT_SUPPORTED.
BOOL SetSystemRestoreForDrive(const char16_t* root, BOOL enable);

// The text of the system's NT-layer message table for an NT status, without a trailing
// line break; an empty string for a status it does not know.
const char* NtStatusText(std::int32_t status);

// Conversions between UTF-16 and the system's ANSI code page, which is UTF-8 here.
std::string WideToAnsi(std::u16string_view text);
std::u16string AnsiToWide(std::string_view text);
