// Drive queries: which letters exist, their free space and the name of their file system.
// The host keeps a folder per letter below its run directory (the mount point) and beside
// it "X.fs" with the file system's name and the label; C: is the host's root.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/user/win32.h"
#include "platform/user/win32_programs.h"

namespace {

std::string RunFolder() {
  const char* run = std::getenv("QUORVANTINE_RUN");
  return run && *run ? run : "/run/quorvantine";
}

// The caller's session-only folder of a letter first, then the global one; empty when the
// letter does not exist for the caller.
std::string LetterFolder(char letter) {
  std::string candidates[2];
  std::uint64_t logonId = 0;
  if (GetTokenLogonId(&logonId)) {
    char session[32];
    std::snprintf(session, sizeof session, "%08X-%08X", static_cast<unsigned>(logonId >> 32),
                  static_cast<unsigned>(logonId & 0xFFFFFFFF));
    candidates[0] = RunFolder() + "/sessions/" + session + "/" + letter;
  }
  candidates[1] = RunFolder() + "/drives/" + letter;
  for (const std::string& folder : candidates) {
    struct stat st {};
    if (!folder.empty() && stat((folder + ".fs").c_str(), &st) == 0) return folder;
  }
  return {};
}

// The letter of a drive root ("R:", "R:\"), 0 for anything else.
char RootLetter(const char16_t* rootPath) {
  if (!rootPath) return 0;
  const char16_t c = rootPath[0];
  if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) || rootPath[1] != u':') return 0;
  if (rootPath[2] && !(rootPath[2] == u'\\' && !rootPath[3])) return 0;
  return static_cast<char>(std::toupper(static_cast<int>(c)));
}

}  // namespace

DWORD GetLogicalDrives() {
  DWORD drives = 1u << ('C' - 'A');
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!LetterFolder(letter).empty()) drives |= 1u << (letter - 'A');
  }
  SetLastError(ERROR_SUCCESS);
  return drives;
}

BOOL GetDiskFreeSpaceExW(const char16_t* rootPath, std::uint64_t* freeBytesAvailable, std::uint64_t* totalBytes,
                         std::uint64_t* totalFreeBytes) {
  const char letter = RootLetter(rootPath);
  const std::string folder = letter == 'C' ? std::string("/") : letter ? LetterFolder(letter) : std::string();
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (freeBytesAvailable) *freeBytesAvailable = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (totalBytes) *totalBytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  if (totalFreeBytes) *totalFreeBytes = static_cast<std::uint64_t>(fs.f_bfree) * fs.f_frsize;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, char16_t* name, DWORD nameSize) {
  const char letter = RootLetter(rootPath);
  std::string text;
  std::string label;
  if (letter == 'C') {
    text = "POSIX";
  } else if (const std::string folder = letter ? LetterFolder(letter) : std::string(); !folder.empty()) {
    std::ifstream names(folder + ".fs");
    std::getline(names, text);
    std::getline(names, label);
  }
  if (text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (text == "RAW") {
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return FALSE;
  }
  if (!name || nameSize < text.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  for (std::size_t i = 0; i < text.size(); ++i) name[i] = static_cast<char16_t>(text[i]);
  name[text.size()] = 0;
  if (volumeName && volumeNameSize) {
    const std::u16string wide = AnsiToWide(label);
    const std::size_t length = std::min<std::size_t>(wide.size(), volumeNameSize - 1);
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(length), volumeName);
    volumeName[length] = 0;
  }
  if (serialNumber) *serialNumber = 0;
  if (maximumComponentLength) *maximumComponentLength = 255;
  if (fileSystemFlags) *fileSystemFlags = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
