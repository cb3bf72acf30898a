// Drives, files, memory, tokens, broadcasts and restarts of the Win32 subset.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/kernel/ntstatus.h"
#include "platform/user/host_connection.h"
#include "platform/user/win32.h"
#include "platform/user/win32_programs.h"

namespace {

// The host's run directory: QUORVANTINE_RUN when set and non-empty (HostProcess::Start sets it),
// otherwise the fixed default.
std::string RunDirectory() {
  const char* run = std::getenv("QUORVANTINE_RUN");
  return run && *run ? run : "/run/quorvantine";
}

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Two 8-digit uppercase hex halves, high then low: 0x100000005 becomes "00000001-00000005".
std::string SessionFolderName(std::uint64_t logonId) {
  char name[32];
  std::snprintf(name, sizeof name, "%08X-%08X", static_cast<unsigned>(logonId >> 32),
                static_cast<unsigned>(logonId & 0xFFFFFFFF));
  return name;
}

// The folder of a letter: the caller's session-only one first, then the global one; the
// host puts "X.fs" beside the folder of every letter it gave. Empty when the letter does
// not exist for the caller.
std::string DriveMountPoint(char letter) {
  // When no logon id is available candidates[0] stays empty and is skipped, so only the global
  // folder is tried.
  std::uint64_t logonId = 0;
  std::string candidates[2];
  if (GetTokenLogonId(&logonId)) candidates[0] = RunDirectory() + "/sessions/" + SessionFolderName(logonId) + "/" + letter;
  candidates[1] = RunDirectory() + "/drives/" + letter;
  for (const std::string& candidate : candidates) {
    struct stat marker {};
    // The test is on the "<folder>.fs" marker beside the folder, for example ".../drives/D.fs",
    // not on the folder itself.
    if (!candidate.empty() && stat((candidate + ".fs").c_str(), &marker) == 0) return candidate;
  }
  return {};
}

}  // namespace

// Only the first two characters are checked; "d:" maps to bit 3 of GetLogicalDrives, and every
// drive present is reported as fixed.
DWORD GetDriveTypeW(const char16_t* rootPath) {
  if (!rootPath || !IsAsciiLetter(rootPath[0]) || rootPath[1] != u':') return DRIVE_NO_ROOT_DIR;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rootPath[0])));
  return (GetLogicalDrives() & (1u << (letter - 'A'))) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

// Host paths starting with '/' pass through; "C:" maps onto the host root and any other letter
// onto its mount folder; every other form, or a letter that is absent, gives an empty string.
std::string DosPathToHostPath(const char16_t* path) {
  if (!path || !*path) return {};
  std::u16string text(path);
  if (text[0] == u'/') return WideToAnsi(text);
  if (text.size() < 2 || !IsAsciiLetter(text[0]) || text[1] != u':') return {};
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  // C: has an empty root, so "C:\tmp" becomes "/tmp".
  std::string root = letter == 'C' ? std::string() : DriveMountPoint(letter);
  if (letter != 'C' && root.empty()) return {};
  std::string rest = WideToAnsi(text.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // A drive-relative path is treated as rooted: "D:foo\bar" becomes "/foo/bar" under D's folder.
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  return root + rest;
}

DWORD GetFileAttributesW(const char16_t* path) {
  const std::string file = DosPathToHostPath(path);
  if (file.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  // stat's errno is mapped onto the nearest Win32 error; other causes become ERROR_GEN_FAILURE.
  if (stat(file.c_str(), &st) != 0) {
    switch (errno) {
      case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
      case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
      case EACCES: SetLastError(ERROR_ACCESS_DENIED); break;
      default: SetLastError(ERROR_GEN_FAILURE); break;
    }
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  // Read-only is set only when write access is denied with EACCES; other access errors leave the
  // flag clear.
  if (access(file.c_str(), W_OK) != 0 && errno == EACCES) attributes |= FILE_ATTRIBUTE_READONLY;
  // A plain writable file reports FILE_ATTRIBUTE_NORMAL instead of 0.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Takes MemTotal and MemAvailable, given in KiB, and multiplies by 1024 ("MemTotal: 16384 kB"
  // gives 16777216); the other fields of status are not written.
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  bool total = false;
  bool available = false;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    fields >> name >> kib;
    if (name == "MemTotal:") {
      status->ullTotalPhys = kib * 1024;
      total = true;
    } else if (name == "MemAvailable:") {
      status->ullAvailPhys = kib * 1024;
      available = true;
    }
  }
  // Fails when either line is missing; a value already found may have been written by then.
  if (!total || !available) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

// The kernel audit session id tagged with bit 32, or, when it is unset (4294967295) or unreadable,
// the uid tagged with bit 33, so the two kinds never collide: session 5 gives 0x100000005, uid
// 1000 gives 0x2000003E8.
BOOL GetTokenLogonId(std::uint64_t* logonId) {
  if (!logonId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The same rule by which the host names the logon session of a connecting process.
  std::ifstream file("/proc/self/sessionid");
  // Starting at the unset value makes a failed read select the uid fallback as well.
  std::uint64_t session = 0xFFFFFFFF;
  file >> session;
  *logonId = (file && session != 0xFFFFFFFF) ? (0x100000000ull | session) : (0x200000000ull | getuid());
  return TRUE;
}

// Every process is reported in session 1, whatever id is passed.
BOOL ProcessIdToSessionId(DWORD, DWORD* sessionId) {
  if (!sessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = 1;
  return TRUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// Accepts only a WM_DEVICECHANGE volume broadcast whose header size is 20, forwards the event code
// and unit mask to the host as two 32-bit fields, and returns 1 once the host reports success.
long BroadcastSystemMessageW(DWORD, DWORD*, DWORD message, std::uint64_t wParam, const DEV_BROADCAST_VOLUME* lParam) {
  if (message != WM_DEVICECHANGE || !lParam || lParam->dbcv_size != 20 || lParam->dbcv_devicetype != DBT_DEVTYP_VOLUME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto connection = DeviceConnection();
  if (!connection) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return 0;
  }
  std::vector<std::uint8_t> payload;
  // The event code is cut to its low 32 bits.
  hostproto::Put32(payload, static_cast<std::uint32_t>(wParam));
  hostproto::Put32(payload, lParam->dbcv_unitmask);
  HostReply reply;
  if (!connection->Request(hostproto::Kind::DeviceChange, 0, payload, &reply)) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return 0;
  }
  // A failing NT status from the host becomes the matching Win32 error.
  if (!NT_SUCCESS(reply.status)) {
    SetLastError(RtlNtStatusToDosError(reply.status));
    return 0;
  }
  return 1;
}

namespace {

// Keeps the listening connection alive so that its unsolicited handler keeps receiving broadcasts.
struct DeviceChangeListener {
  std::unique_ptr<HostConnection> connection;
};
std::mutex listenerLock;
// Created on the first successful registration and never freed.
DeviceChangeListener* listener = nullptr;

}  // namespace

BOOL ListenForDeviceChanges(DeviceChangeHandler handler, void* context) {
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto connection = HostConnection::Connect();
  if (!connection) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Each DeviceChange message carries the event code and then the unit mask, 4 bytes each; other
  // kinds and payloads shorter than 8 bytes are ignored.
  connection->SetUnsolicitedHandler([handler, context](const hostproto::Message& m) {
    if (m.kind != hostproto::Kind::DeviceChange || m.payloadSize < 8) return;
    handler(static_cast<DWORD>(hostproto::Get(m.payload, 4)), static_cast<DWORD>(hostproto::Get(m.payload + 4, 4)),
            context);
  });
  // One answered request: the host has taken the connection into its list, so no
  // broadcast sent after this returns is missed.
  HostReply reply;
  if (!connection->Request(hostproto::Kind::Close, 0, {}, &reply)) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  std::lock_guard guard(listenerLock);
  // A later registration replaces the earlier connection, so only the latest handler is kept.
  if (!listener) listener = new DeviceChangeListener();  // lives as long as the process
  listener->connection = std::move(connection);
  return TRUE;
}

// Only checks that the effective uid is root; nothing is enabled.
BOOL EnableShutdownPrivilege() {
  if (geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  return TRUE;
}

BOOL ExitWindowsEx(DWORD, DWORD) {
  // The host has no restart request yet.
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
