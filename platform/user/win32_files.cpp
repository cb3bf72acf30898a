// Files and folders of the Win32 subset the programs use: attribute words, access for
// the Users group, folder chains and wildcard searches, all on the host files that DOS
// paths name.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/user/win32_programs.h"

namespace {

// The attribute word as the NTFS drivers keep it (native byte order).
constexpr const char* kAttributeName = "system.ntfs_attrib";
// SetFileAttributesW replaces only these bits; every other bit, such as FILE_ATTRIBUTE_DIRECTORY,
// keeps its stored value.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | 0x100 /* temporary */ |
                                      0x1000 /* offline */ | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Any errno not listed becomes ERROR_GEN_FAILURE.
DWORD ErrorOfErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG:
    case EINVAL: return ERROR_INVALID_NAME;
    case ENOSYS:
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Sets the last error and returns FALSE, for return Fail(...).
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One search: the matches found when it began, handed out one by one.
struct Search {
  // A snapshot taken in FindFirstFileW; later changes to the folder are not seen.
  std::vector<WIN32_FIND_DATAW> matches;
  // Index of the next match to hand out; it is 1 right after FindFirstFileW.
  std::size_t next = 0;
};

}  // namespace

BOOL SetFileAttributesW(const char16_t* path, DWORD attributes) {
  const std::string file = DosPathToHostPath(path);
  if (file.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  std::uint32_t word = 0;
  // Read first because the new word keeps the unsettable bits. A file without the attribute
  // (ENODATA) or a file system without extended attributes (ENOTSUP) gives ERROR_NOT_SUPPORTED.
  if (getxattr(file.c_str(), kAttributeName, &word, sizeof word) != sizeof word) {
    return Fail(errno == ENODATA || errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorOfErrno(errno));
  }
  // For example, a stored 0x30 (directory, archive) with attributes 0x1 gives 0x11: archive
  // cleared, read-only set, directory kept.
  word = (word & ~kSettableAttributes) | (attributes & kSettableAttributes);
  if (setxattr(file.c_str(), kAttributeName, &word, sizeof word, 0) != 0) {
    return Fail(errno == ENODATA ? ERROR_NOT_SUPPORTED : ErrorOfErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GrantUsersAccess(const char16_t* path, DWORD rights) {
  const std::string file = DosPathToHostPath(path);
  if (file.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return Fail(ErrorOfErrno(errno));
  mode_t wanted = 0;
  if (rights & USERS_READ) wanted |= S_IRGRP | S_IROTH;
  if (rights & USERS_WRITE) wanted |= S_IWGRP | S_IWOTH;
  if (rights & USERS_EXECUTE) wanted |= S_IXGRP | S_IXOTH;
  // Bits are only ever added, and chmod runs only when one is missing. For example, mode 0700 with
  // read and execute becomes 0755, keeping the owner's and special bits.
  if ((st.st_mode & wanted) != wanted && chmod(file.c_str(), (st.st_mode & 07777) | wanted) != 0) {
    return Fail(ErrorOfErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Returns the error code instead of setting the last error.
DWORD SHCreateDirectoryExW(const char16_t* path) {
  const std::string folder = DosPathToHostPath(path);
  if (folder.empty()) return ERROR_BAD_PATHNAME;
  struct stat st {};
  // An existing folder gives ERROR_ALREADY_EXISTS, and an existing file gives ERROR_FILE_EXISTS.
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  // Each missing folder from the top down.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    // Starting the search at 1 skips the root slash. For example, "/a/b/c" tries "/a", then
    // "/a/b", then the whole path once find returns npos.
    const std::string part = folder.substr(0, slash);
    // Prefixes ending in '/' come from doubled slashes and are skipped. EEXIST is expected for
    // parents already present.
    if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      return ErrorOfErrno(errno);
    }
    if (slash == std::string::npos) break;
  }
  return ERROR_SUCCESS;
}

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* found) {
  if (!pattern || !found) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string full = DosPathToHostPath(pattern);
  // The part after the last slash is the wildcard pattern and the rest is the folder to read;
  // "/x*" reads "/".
  const std::size_t slash = full.rfind('/');
  if (full.empty() || slash == std::string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = full.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorOfErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* search = new Search;
  while (const dirent* entry = readdir(dir)) {
    // With FNM_PERIOD, a leading dot must be matched literally, so "*" skips ".", ".." and dot
    // files.
    if (fnmatch(name.c_str(), entry->d_name, FNM_PERIOD) != 0) continue;
    struct stat st {};
    // stat follows links; entries that vanish or cannot be read are left out.
    if (stat((folder + "/" + entry->d_name).c_str(), &st) != 0) continue;
    WIN32_FIND_DATAW data;
    // Reports only the directory or normal bit, and folders report size 0.
    data.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    data.nFileSize = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    data.cFileName = AnsiToWide(entry->d_name);
    search->matches.push_back(std::move(data));
  }
  closedir(dir);
  if (search->matches.empty()) {
    delete search;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *found = search->matches[search->next++];
  SetLastError(ERROR_SUCCESS);
  // The Search object itself is the handle; FindNextFileW and FindClose cast it back.
  return search;
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* found) {
  auto* search = static_cast<Search*>(handle);
  // The handle must be one FindFirstFileW returned that FindClose has not released.
  if (!search || handle == INVALID_HANDLE_VALUE || !found) return Fail(ERROR_INVALID_PARAMETER);
  // Once every match is handed out, the call gives ERROR_NO_MORE_ITEMS; a success leaves the last
  // error as it was.
  if (search->next >= search->matches.size()) return Fail(ERROR_NO_MORE_ITEMS);
  *found = search->matches[search->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  // Frees the snapshot, after which the handle must not be used again.
  delete static_cast<Search*>(handle);
  return TRUE;
}
