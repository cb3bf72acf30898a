/*
 * Implements the kernel file calls over two kinds of target: a name that resolves to a DOS-device
 * prefix followed by an absolute Unix path or drive C: opens a host file with POSIX calls, and any
 * other name opens a device object that is then driven with IRPs. A FILE_OBJECT with fd >= 0 is a
 * host open carrying a HostFile; fd < 0 marks a device open, and each Zw call branches on that.
 * Host opens of one file share a SharedFile in a process-wide table keyed by device and inode.
 * Sections duplicate the descriptor and map views with mmap.
 */
#include "platform/kernel/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"
#include "platform/kernel/pnp.h"

// ---- Host file state -------------------------------------------------------------------

// What every open of one host file shares: the share-access record and the pending delete.
struct SharedFile {
  // These identify the file in the table and let DeleteIfStillThere check that path still names
  // this file before removing it.
  dev_t dev = 0;
  ino_t ino = 0;
  int handles = 0;  // opens of this file through the platform
  int opens = 0;    // opens that take part in share checks
  // Counts over the counted opens: readers, writers and deleters hold that access, the shared
  // counts are opens that let others have it; ShareConflict compares them with opens.
  int readers = 0, writers = 0, deleters = 0;
  int sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
  // Set by SetDisposition, or by a delete-on-close open when it closes; new opens are then refused
  // with STATUS_DELETE_PENDING, and the file is removed when handles reaches 0.
  bool deletePending = false;
  // Set only through FSCTL_SET_SPARSE; it shows as FILE_ATTRIBUTE_SPARSE_FILE and keeps
  // SetEndOfFile from allocating a grown range.
  bool sparse = false;
  // The path of the open that made the record; the delete at the last close uses it.
  std::string path;
  bool directory = false;
};

// One open's part in the share record, created in OpenHostFile, held by the file object and freed
// by CloseHostFile.
struct HostFile {
  SharedFile* shared = nullptr;
  bool read = false, write = false, del = false;  // the access that took part in share checks
  bool sharesRead = false, sharesWrite = false, sharesDelete = false;
  // True only when CountOpen added this open to the share counts, so UncountOpen takes away
  // exactly what was added.
  bool counted = false;
  // Moved into the shared deletePending at close, not before, so other opens can still be made
  // meanwhile; SetDisposition with false clears it.
  bool deleteOnClose = false;
  bool directory = false;
  std::string path;
};

namespace {

struct FileTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, SharedFile*> files;
};

// Allocated once and never destroyed, so it stays usable by any close that runs at process exit.
FileTable& Files() {
  static FileTable* table = new FileTable;
  return *table;
}

// Errors not listed become STATUS_IO_DEVICE_ERROR; running out of space, quota or maximum file
// size all read as STATUS_DISK_FULL.
NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
    case EDQUOT:
      return STATUS_DISK_FULL;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    case ENOTEMPTY:
      return STATUS_DIRECTORY_NOT_EMPTY;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case EFBIG:
      return STATUS_DISK_FULL;
    default:
      return STATUS_IO_DEVICE_ERROR;
  }
}

// ENOENT on an open: the name is missing, or already a folder on its way is.
NTSTATUS MissingStatus(const std::string& path) {
  // The parent is everything before the last slash: "/a/b/c" gives "/a/b" and "/a" gives "/"; a
  // parent that is missing or not a folder makes the whole path not found.
  const auto slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::int64_t NtTime(const struct timespec& t) {
  // NT time counts 100-nanosecond units from 1601, so the Unix epoch itself, tv_sec 0, becomes
  // 116444736000000000.
  constexpr std::int64_t kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
  return (static_cast<std::int64_t>(t.tv_sec) + kEpochDifference) * 10000000 + t.tv_nsec / 100;
}

// st_blocks counts 512-byte units: a 1 MiB file with 8 blocks holds 4096 bytes on disk and so
// looks sparse.
bool LooksSparse(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size; }

std::uint32_t AttributesOf(const struct stat& st, bool sparse) {
  std::uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // Read-only when no write bit is set for owner, group or others.
  if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (sparse || LooksSparse(st)) attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// ---- The requesting thread's identity for checked opens ---------------------------------

// Makes the calling thread (only it) act with the token's Unix identity for file access:
// file-system user and group ids and supplementary groups, changed through the raw system
// calls, which are per thread; the C library's wrappers would change every thread.
class ThreadIdentity {
 public:
  // The system token needs no change. A host process not running as root cannot switch ids, so
  // only a token for its own user is accepted and nothing is changed.
  explicit ThreadIdentity(const TOKEN& token) {
    if (token.IsSystem()) {
      ok_ = true;
      return;
    }
    if (geteuid() != 0) {
      // Without the rights to act for another user, only the host's own user is allowed.
      ok_ = token.uid == geteuid();
      return;
    }
    // getgroups with 0 returns the count; a failure (-1) becomes an empty list, and a failing
    // second call leaves ok_ false.
    savedGroups_.resize(static_cast<std::size_t>(std::max(0, getgroups(0, nullptr))));
    if (getgroups(static_cast<int>(savedGroups_.size()), savedGroups_.data()) < 0) return;
    // setfsuid and setfsgid with -1 change nothing and return the current id, which is saved for
    // the destructor.
    savedUid_ = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
    savedGid_ = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
    // Set before anything changes, so the destructor restores the saved ids even when a later step
    // fails.
    changed_ = true;
    std::vector<gid_t> groups(token.supplementaryGids.begin(), token.supplementaryGids.end());
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
    syscall(SYS_setfsgid, token.gid);
    syscall(SYS_setfsuid, token.uid);
    // The same -1 call reads the ids back; ok_ is true only when both now match the token, since
    // the calls report no error of their own.
    ok_ = static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == token.uid &&
          static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == token.gid;
  }
  // Restores the ids and groups saved by the constructor, so the thread gets its own identity back
  // when the scope ends.
  ~ThreadIdentity() {
    if (!changed_) return;
    syscall(SYS_setfsuid, savedUid_);
    syscall(SYS_setfsgid, savedGid_);
    syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data());
  }
  ThreadIdentity(const ThreadIdentity&) = delete;
  ThreadIdentity& operator=(const ThreadIdentity&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool changed_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

// ---- Names ---------------------------------------------------------------------------------

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string ToHostPath(std::u16string_view rest) {
  std::u16string path(rest);
  for (char16_t& c : path) {
    if (c == u'\\') c = u'/';
  }
  return Utf16ToUtf8(path);
}

}  // namespace

bool IoHostPathOfName(std::u16string_view name, std::string* hostPath) {
  if (name.empty() || name[0] != u'\\') return false;
  const std::u16string resolved = ObResolvePath(name);
  for (const std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"}) {
    if (!StartsWithIgnoreCase(resolved, prefix)) continue;
    const std::u16string_view rest = std::u16string_view(resolved).substr(prefix.size());
    if (!rest.empty() && rest[0] == u'/') {
      *hostPath = ToHostPath(rest);
      return true;
    }
    const bool driveC = rest.size() >= 2 && (rest[0] == u'C' || rest[0] == u'c') && rest[1] == u':' &&
                        (rest.size() == 2 || rest[2] == u'\\');
    if (driveC) {
      *hostPath = "/" + ToHostPath(rest.size() > 3 ? rest.substr(3) : std::u16string_view());
      return true;
    }
    return false;
  }
  return false;
}

namespace {

// ---- Share access -------------------------------------------------------------------------

// With the table lock held: the share check of a new open against the opens that exist.
bool ShareConflict(const SharedFile& file, const HostFile& open) {
  // An open that wants none of read, write or delete never conflicts, and CountOpen leaves it out
  // of the counts too.
  if (!open.read && !open.write && !open.del) return false;
  // The new open wants an access that some existing open does not share: with 2 opens of which 1
  // shares read, sharedRead 1 < opens 2, so a new reader is refused.
  if ((open.read && file.sharedRead < file.opens) || (open.write && file.sharedWrite < file.opens) ||
      (open.del && file.sharedDelete < file.opens)) {
    return true;
  }
  // Or an existing open holds an access that the new open does not share.
  return (file.readers && !open.sharesRead) || (file.writers && !open.sharesWrite) ||
         (file.deleters && !open.sharesDelete);
}

// handles counts every open, so the record lives as long as any open does; the share counts only
// take opens with access.
void CountOpen(SharedFile* file, HostFile* open) {
  ++file->handles;
  if (!open->read && !open->write && !open->del) return;
  open->counted = true;
  ++file->opens;
  file->readers += open->read;
  file->writers += open->write;
  file->deleters += open->del;
  file->sharedRead += open->sharesRead;
  file->sharedWrite += open->sharesWrite;
  file->sharedDelete += open->sharesDelete;
}

// Mirrors CountOpen and runs under the table lock, as CloseHostFile calls it.
void UncountOpen(SharedFile* file, HostFile* open) {
  --file->handles;
  if (!open->counted) return;
  --file->opens;
  file->readers -= open->read;
  file->writers -= open->write;
  file->deleters -= open->del;
  file->sharedRead -= open->sharesRead;
  file->sharedWrite -= open->sharesWrite;
  file->sharedDelete -= open->sharesDelete;
}

// Removes the file when the last open of a file marked for deletion goes.
void DeleteIfStillThere(const SharedFile& file) {
  struct stat st;
  // The name may have been renamed or replaced since the record was made, so nothing is removed
  // unless it still names the same device and inode; lstat keeps a symbolic link there from being
  // followed.
  if (lstat(file.path.c_str(), &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino) return;
  if (file.directory) {
    rmdir(file.path.c_str());
  } else {
    unlink(file.path.c_str());
  }
}

// The closeRoutine of every host file object. The HostFile is detached first; under the lock the
// open is uncounted, and at the last handle the record leaves the table and is owned here. Removal
// and freeing of the record then happen after the lock is released.
void CloseHostFile(FILE_OBJECT* file) {
  HostFile* host = file->hostFile;
  file->hostFile = nullptr;
  if (host && host->shared) {
    FileTable& table = Files();
    SharedFile* shared = host->shared;
    bool remove = false;
    {
      std::lock_guard guard(table.lock);
      if (host->deleteOnClose) shared->deletePending = true;
      UncountOpen(shared, host);
      if (shared->handles == 0) {
        table.files.erase({shared->dev, shared->ino});
        remove = shared->deletePending;
      } else {
        // Other handles remain, so the record stays in the table and must not be freed here.
        shared = nullptr;
      }
    }
    if (shared) {
      if (remove) DeleteIfStillThere(*shared);
      delete shared;
    }
  }
  delete host;
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}

// ---- Opening host files ----------------------------------------------------------------------

struct OpenRequest {
  std::string path;
  ACCESS_MASK access = 0;  // generic rights mapped
  std::uint32_t share = 0;
  std::uint32_t disposition = 0;
  std::uint32_t options = 0;
  // The caller's value, which may be null; it is only used when a file is created, overwritten or
  // superseded.
  const std::int64_t* allocationSize = nullptr;
  // True when the caller forced an access check: the open then runs with the caller's token and
  // DELETE needs rights on the folder; otherwise the system token is used.
  bool checked = false;
};

// Execute access counts as reading here.
bool WantsRead(ACCESS_MASK access) { return (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0; }
bool WantsWrite(ACCESS_MASK access) { return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }

bool Truncates(std::uint32_t disposition) {
  return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
}

// Folders open read-only when read is wanted, else as O_PATH. For files, a truncating disposition
// makes the descriptor writable even without write access, because ApplySizeChanges truncates
// through it later; no data access at all gives O_PATH.
int OpenFlags(const OpenRequest& request, bool directory) {
  int flags = O_CLOEXEC;
  if (directory) return flags | O_DIRECTORY | (WantsRead(request.access) ? O_RDONLY : O_PATH);
  const bool read = WantsRead(request.access);
  const bool write = WantsWrite(request.access) || Truncates(request.disposition);
  if (read && write) flags |= O_RDWR;
  else if (write) flags |= O_WRONLY;
  else if (read) flags |= O_RDONLY;
  else flags |= O_PATH;
  // Write-through and unbuffered opens make each write reach the disk's data before it returns.
  if (request.options & (FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING)) flags |= O_DSYNC;
  return flags;
}

// Opens an existing file or folder, or creates one; returns the descriptor and what
// happened (FILE_OPENED, FILE_CREATED, ...) before any truncation.
NTSTATUS OpenOrCreate(const OpenRequest& request, int* fd, std::uint64_t* information) {
  // Every disposition except FILE_OPEN and FILE_OVERWRITE may create. The loop looks again when
  // the name changes between stat and open, e.g. a FILE_CREATE that loses a race gets EEXIST,
  // retries, finds the name and returns STATUS_OBJECT_NAME_COLLISION.
  const bool wantDirectory = (request.options & FILE_DIRECTORY_FILE) != 0;
  const bool mayCreate = request.disposition != FILE_OPEN && request.disposition != FILE_OVERWRITE;
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    const bool exists = stat(request.path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return StatusFromErrno(errno);
    if (exists) {
      if (request.disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
      const bool directory = S_ISDIR(st.st_mode);
      if (directory && (request.options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
      if (!directory && wantDirectory) return STATUS_NOT_A_DIRECTORY;
      if (directory && Truncates(request.disposition)) return STATUS_FILE_IS_A_DIRECTORY;
      *fd = open(request.path.c_str(), OpenFlags(request, directory));
      if (*fd < 0 && errno == ENOENT) continue;  // removed meanwhile
      if (*fd < 0) return StatusFromErrno(errno);
      *information = request.disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                     : Truncates(request.disposition)      ? FILE_OVERWRITTEN
                                                           : FILE_OPENED;
      return STATUS_SUCCESS;
    }
    // FILE_OPEN or FILE_OVERWRITE of a missing name fails here without creating anything.
    if (!mayCreate) return MissingStatus(request.path);
    if (wantDirectory) {
      if (mkdir(request.path.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        // ENOENT from mkdir means a folder on the way is missing.
        return errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : StatusFromErrno(errno);
      }
      *fd = open(request.path.c_str(), OpenFlags(request, true));
    } else {
      *fd = open(request.path.c_str(), OpenFlags(request, false) | O_CREAT | O_EXCL, 0666);
      if (*fd < 0 && errno == EEXIST) continue;
      if (*fd < 0 && errno == ENOENT) return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (*fd < 0) return StatusFromErrno(errno);
    *information = FILE_CREATED;
    return STATUS_SUCCESS;
  }
  // All eight attempts lost to concurrent changes of the name.
  return STATUS_SHARING_VIOLATION;  // the name keeps changing under us
}

// Deleting a name needs write and search rights on its folder.
bool MayDelete(const std::string& path) {
  // Uses the same parent rule as MissingStatus; it is called inside the ThreadIdentity scope of
  // OpenHostFile.
  const auto slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Registers the open in the share table, or refuses it.
NTSTATUS RecordOpen(int fd, const OpenRequest& request, HostFile* host) {
  // The key comes from the opened descriptor, not the name, so the record belongs to the file
  // actually opened.
  struct stat st;
  if (fstat(fd, &st) != 0) return StatusFromErrno(errno);
  host->path = request.path;
  host->directory = S_ISDIR(st.st_mode);
  host->read = WantsRead(request.access);
  host->write = WantsWrite(request.access);
  host->del = (request.access & DELETE) != 0;
  host->sharesRead = (request.share & FILE_SHARE_READ) != 0;
  host->sharesWrite = (request.share & FILE_SHARE_WRITE) != 0;
  host->sharesDelete = (request.share & FILE_SHARE_DELETE) != 0;
  host->deleteOnClose = (request.options & FILE_DELETE_ON_CLOSE) != 0;
  FileTable& table = Files();
  std::lock_guard guard(table.lock);
  // operator[] inserts an empty slot for a file not yet in the table; it is filled in below.
  SharedFile*& shared = table.files[{st.st_dev, st.st_ino}];
  if (!shared) {
    shared = new SharedFile;
    shared->dev = st.st_dev;
    shared->ino = st.st_ino;
    shared->path = request.path;
    shared->directory = host->directory;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // Once a delete is pending no new open is allowed, whatever its sharing.
  if (shared->deletePending) status = STATUS_DELETE_PENDING;
  else if (ShareConflict(*shared, *host)) status = STATUS_SHARING_VIOLATION;
  if (!NT_SUCCESS(status)) {
    // A record made just now for this refused open has no handles, so it is removed again; an
    // existing one stays.
    if (shared->handles == 0) {
      delete shared;
      table.files.erase({st.st_dev, st.st_ino});
    }
    return status;
  }
  CountOpen(shared, host);
  host->shared = shared;
  return STATUS_SUCCESS;
}

// Runs after the share check. Overwrite and supersede truncate to 0; a new or overwritten file
// gets its allocation size reserved without changing its size, and a file system that cannot
// reserve is ignored.
NTSTATUS ApplySizeChanges(int fd, const OpenRequest& request, std::uint64_t information) {
  if (information == FILE_OVERWRITTEN || information == FILE_SUPERSEDED) {
    if (ftruncate(fd, 0) != 0) return StatusFromErrno(errno);
  }
  const bool fresh = information != FILE_OPENED;
  if (fresh && request.allocationSize && *request.allocationSize > 0 && !(request.options & FILE_DIRECTORY_FILE)) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, *request.allocationSize) != 0 && errno != EOPNOTSUPP) {
      return StatusFromErrno(errno);
    }
  }
  if (request.options & FILE_SEQUENTIAL_ONLY) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (request.options & FILE_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return STATUS_SUCCESS;
}

std::uint32_t FileObjectFlags(std::uint32_t options) {
  std::uint32_t flags = 0;
  if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) flags |= FO_SYNCHRONOUS_IO;
  if (options & FILE_WRITE_THROUGH) flags |= FO_WRITE_THROUGH;
  if (options & FILE_SEQUENTIAL_ONLY) flags |= FO_SEQUENTIAL_ONLY;
  if (options & FILE_NO_INTERMEDIATE_BUFFERING) flags |= FO_NO_INTERMEDIATE_BUFFERING;
  if (options & FILE_DELETE_ON_CLOSE) flags |= FO_DELETE_ON_CLOSE;
  return flags;
}

// Checks the options, opens or creates under the chosen identity, records the share, then builds
// the file object and applies the size changes.
NTSTATUS OpenHostFile(const OpenRequest& request, TOKEN* token, FILE_OBJECT** file, std::uint64_t* information) {
  if ((request.options & FILE_DELETE_ON_CLOSE) && !(request.access & DELETE)) return STATUS_INVALID_PARAMETER;
  if ((request.options & FILE_DIRECTORY_FILE) && (request.options & FILE_NON_DIRECTORY_FILE)) {
    return STATUS_INVALID_PARAMETER;
  }
  int fd = -1;
  NTSTATUS status;
  {
    // The identity is held only for the delete check and the open itself; without a token, or for
    // an unchecked open, the system token is used.
    ThreadIdentity identity(token && request.checked ? *token : *SeSystemToken());
    if (!identity.Ok()) return STATUS_ACCESS_DENIED;
    if (request.checked && (request.access & DELETE) && !MayDelete(request.path)) return STATUS_ACCESS_DENIED;
    status = OpenOrCreate(request, &fd, information);
  }
  if (!NT_SUCCESS(status)) return status;
  auto* host = new HostFile;
  // A refused share check leaves no trace: the HostFile is freed and the descriptor closed.
  status = RecordOpen(fd, request, host);
  if (!NT_SUCCESS(status)) {
    delete host;
    close(fd);
    return status;
  }
  // From here the object holds fd and host with CloseHostFile as closeRoutine, so a later failure
  // releases the object rather than closing them one by one.
  auto* object = new FILE_OBJECT;
  object->fd = fd;
  object->hostFile = host;
  object->closeRoutine = CloseHostFile;
  object->grantedAccess = request.access;
  object->Flags = FileObjectFlags(request.options);
  object->FileName = Utf8ToUtf16(request.path);
  status = ApplySizeChanges(fd, request, *information);
  if (!NT_SUCCESS(status)) {
    object->Dereference();
    return status;
  }
  *file = object;
  return STATUS_SUCCESS;
}

// ---- Opening devices --------------------------------------------------------------------------

// The device of an interface name ("\??\...#{class}"), trying shorter prefixes for names
// below it.
DEVICE_OBJECT* InterfaceDevice(std::u16string_view name, std::u16string* remainder) {
  std::u16string_view prefix = name;
  while (prefix.size() > 4) {
    if (DEVICE_OBJECT* device = IoReferenceInterfaceDevice(prefix)) {
      *remainder = std::u16string(name.substr(prefix.size()));
      return device;
    }
    const auto slash = prefix.rfind(u'\\');
    if (slash == std::u16string_view::npos || slash < 4) break;
    prefix = prefix.substr(0, slash);
  }
  return nullptr;
}

// Interface names are tried first, then IoFindNamedDevice; the reference from either lookup is
// dropped once IoOpenDeviceObject returns.
NTSTATUS OpenNamedDevice(std::u16string_view name, const OpenRequest& request, TOKEN* token, DEVICE_OBJECT* hint,
                         FILE_OBJECT** file) {
  std::u16string remainder;
  DEVICE_OBJECT* device = InterfaceDevice(name, &remainder);
  if (!device) {
    const NTSTATUS status = IoFindNamedDevice(name, &device, &remainder);
    if (!NT_SUCCESS(status)) return status;
  }
  // The disposition goes in the top 8 bits and the options in the low 24: FILE_OPEN_IF (3) with
  // options 0x21 gives 0x03000021.
  const std::uint32_t options = (request.disposition << 24) | (request.options & 0x00FFFFFF);
  const NTSTATUS status = IoOpenDeviceObject(device, remainder, request.access, request.checked ? UserMode : KernelMode,
                                             token, static_cast<std::uint16_t>(request.share), options, hint, file);
  device->Dereference();
  if (NT_SUCCESS(status)) (*file)->Flags |= FileObjectFlags(request.options);
  return status;
}

// ---- Handles ------------------------------------------------------------------------------------

// The file object behind a handle, referenced for the lifetime of the holder.
class FileReference {
 public:
  // A failed lookup leaves file_ null and its status in status_, so Status() must be checked
  // before the file is used.
  explicit FileReference(HANDLE handle) {
    void* object = nullptr;
    status_ = ObReferenceObjectByHandle(handle, ObjectType::File, &object);
    file_ = static_cast<FILE_OBJECT*>(object);
  }
  ~FileReference() {
    if (file_) file_->Dereference();
  }
  FileReference(const FileReference&) = delete;
  FileReference& operator=(const FileReference&) = delete;
  NTSTATUS Status() const { return status_; }
  FILE_OBJECT* operator->() const { return file_; }
  FILE_OBJECT* Get() const { return file_; }

 private:
  NTSTATUS status_;
  FILE_OBJECT* file_ = nullptr;
};

// Fills the status block and signals the event when each is given, then returns the same status,
// so each exit of a Zw call reports once.
NTSTATUS Finish(IO_STATUS_BLOCK* ioStatus, KEVENT* event, NTSTATUS status, std::uint64_t information) {
  if (ioStatus) {
    ioStatus->Status = status;
    ioStatus->Information = information;
  }
  if (event) KeSetEvent(event);
  return status;
}

// Sends a prepared request for a file open to its device and waits for it.
NTSTATUS SendForFile(FILE_OBJECT* file, IRP* irp, KEVENT* event, IO_STATUS_BLOCK* status) {
  // The file object goes in the next stack location so the driver knows which open the request is
  // for.
  DEVICE_OBJECT* device = IoGetRelatedDeviceObject(file);
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  return IoCallDriverAndWait(device, irp, event, status);
}

NTSTATUS DeviceTransfer(FILE_OBJECT* file, std::uint8_t major, void* buffer, std::uint32_t length,
                        std::int64_t offset, IO_STATUS_BLOCK* result) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IRP* irp = IoBuildSynchronousFsdRequest(major, IoGetRelatedDeviceObject(file), buffer, length, offset, &event, result);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  return SendForFile(file, irp, &event, result);
}

NTSTATUS DeviceControl(FILE_OBJECT* file, bool fileSystem, std::uint32_t code, const void* input,
                       std::uint32_t inputLength, void* output, std::uint32_t outputLength, IO_STATUS_BLOCK* result) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IRP* irp = IoBuildDeviceIoControlRequest(code, IoGetRelatedDeviceObject(file), input, inputLength, output,
                                           outputLength, false, &event, result);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // A file-system control is built as a device control and then rewritten as a user file-system
  // request, with the code, both lengths and the method-neither input pointer copied across.
  if (fileSystem) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    next->Parameters.FileSystemControl.FsControlCode = code;
    next->Parameters.FileSystemControl.InputBufferLength = inputLength;
    next->Parameters.FileSystemControl.OutputBufferLength = outputLength;
    next->Parameters.FileSystemControl.Type3InputBuffer = next->Parameters.DeviceIoControl.Type3InputBuffer;
  }
  return SendForFile(file, irp, &event, result);
}

// An explicit offset wins; otherwise the open's current position is used.
std::int64_t* PositionFor(FILE_OBJECT* file, const std::int64_t* byteOffset, std::int64_t* offset) {
  *offset = byteOffset ? *byteOffset : static_cast<std::int64_t>(file->CurrentByteOffset);
  return offset;
}

}  // namespace

// Checks the arguments, builds an OpenRequest and opens a host file or a device; on success a new
// handle holds the file object and Information tells what happened.
NTSTATUS IoCreateFileSpecifyDeviceObjectHint(HANDLE* fileHandle, ACCESS_MASK desiredAccess,
                                             const OBJECT_ATTRIBUTES* objectAttributes, IO_STATUS_BLOCK* ioStatus,
                                             const std::int64_t* allocationSize, std::uint32_t,
                                             std::uint32_t shareAccess, std::uint32_t disposition,
                                             std::uint32_t createOptions, void*, std::uint32_t, CREATE_FILE_TYPE,
                                             void*, std::uint32_t options, void* deviceObject) {
  // Failures this early return without touching ioStatus.
  if (!fileHandle || !objectAttributes || !objectAttributes->ObjectName || !ioStatus) return STATUS_INVALID_PARAMETER;
  *fileHandle = nullptr;
  // FILE_OVERWRITE_IF is the highest disposition, and share bits outside FILE_SHARE_ALL are
  // refused.
  if (disposition > FILE_OVERWRITE_IF || (shareAccess & ~FILE_SHARE_ALL)) return STATUS_INVALID_PARAMETER;
  if (objectAttributes->RootDirectory) return STATUS_NOT_IMPLEMENTED;  // the system's opens use full names
  const std::u16string_view name = StringView(*objectAttributes->ObjectName);
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (name.find(u'\0') != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;

  OpenRequest request;
  request.access = MapGenericFileAccess(desiredAccess);
  request.share = shareAccess;
  request.disposition = disposition;
  request.options = createOptions;
  request.allocationSize = allocationSize;
  // Either the options or the object attributes can force the check.
  request.checked = (options & IO_FORCE_ACCESS_CHECK) || (objectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK);
  TOKEN* token = PsReferenceEffectiveToken(PsGetCurrentThread());

  FILE_OBJECT* file = nullptr;
  std::uint64_t information = FILE_OPENED;
  NTSTATUS status;
  if (IoHostPathOfName(name, &request.path)) {
    status = OpenHostFile(request, token, &file, &information);
  } else {
    status = OpenNamedDevice(name, request, token, static_cast<DEVICE_OBJECT*>(deviceObject), &file);
  }
  token->Dereference();
  if (!NT_SUCCESS(status)) return Finish(ioStatus, nullptr, status, 0);
  status = ObOpenObjectByPointer(file, fileHandle);
  // The open's own reference goes on success and failure alike; when no handle was made, this
  // releases the open.
  file->Dereference();  // the handle holds the open now
  return Finish(ioStatus, nullptr, status, NT_SUCCESS(status) ? information : 0);
}

NTSTATUS ZwCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                      IO_STATUS_BLOCK* ioStatus, const std::int64_t* allocationSize, std::uint32_t fileAttributes,
                      std::uint32_t shareAccess, std::uint32_t disposition, std::uint32_t createOptions,
                      void* eaBuffer, std::uint32_t eaLength) {
  return IoCreateFileSpecifyDeviceObjectHint(fileHandle, desiredAccess, objectAttributes, ioStatus, allocationSize,
                                             fileAttributes, shareAccess, disposition, createOptions, eaBuffer,
                                             eaLength, CreateFileTypeNone, nullptr, 0, nullptr);
}

NTSTATUS ZwOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* objectAttributes,
                    IO_STATUS_BLOCK* ioStatus, std::uint32_t shareAccess, std::uint32_t openOptions) {
  return ZwCreateFile(fileHandle, desiredAccess, objectAttributes, ioStatus, nullptr, 0, shareAccess, FILE_OPEN,
                      openOptions, nullptr, 0);
}

// Device opens send a read down the stack; host opens read with pread at the given or current
// offset.
NTSTATUS ZwReadFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE, void*, IO_STATUS_BLOCK* ioStatus, void* buffer,
                    std::uint32_t length, const std::int64_t* byteOffset, const std::uint32_t*) {
  if (!ioStatus || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  std::int64_t offset;
  PositionFor(file.Get(), byteOffset, &offset);
  if (offset < 0) return Finish(ioStatus, event, STATUS_INVALID_PARAMETER, 0);
  if (file->fd < 0) {
    IO_STATUS_BLOCK result;
    const NTSTATUS status = DeviceTransfer(file.Get(), IRP_MJ_READ, buffer, length, offset, &result);
    return Finish(ioStatus, event, status, result.Information);
  }
  // Host opens check FILE_READ_DATA here; device opens leave that to the driver.
  if (!(file->grantedAccess & FILE_READ_DATA)) return Finish(ioStatus, event, STATUS_ACCESS_DENIED, 0);
  std::uint32_t done = 0;
  // pread may return fewer bytes, so the loop runs until length, end of file (n == 0) or an error,
  // retrying on EINTR; an error after a partial read still reports the bytes done.
  while (done < length) {
    const ssize_t n = pread(file->fd, static_cast<char*>(buffer) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Finish(ioStatus, event, StatusFromErrno(errno), done);
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
  // Only a read that finds no data is end of file: a 10-byte file read at offset 8 for 5 bytes
  // returns 2 bytes with success, and at offset 10 returns STATUS_END_OF_FILE. A zero-length read
  // succeeds.
  if (done == 0 && length > 0) return Finish(ioStatus, event, STATUS_END_OF_FILE, 0);
  // The position moves past the data even when an explicit offset was given.
  file->CurrentByteOffset = static_cast<std::uint64_t>(offset) + done;
  return Finish(ioStatus, event, STATUS_SUCCESS, done);
}

NTSTATUS ZwWriteFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE, void*, IO_STATUS_BLOCK* ioStatus,
                     const void* buffer, std::uint32_t length, const std::int64_t* byteOffset, const std::uint32_t*) {
  if (!ioStatus || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  std::int64_t offset;
  PositionFor(file.Get(), byteOffset, &offset);
  if (offset < 0) return Finish(ioStatus, event, STATUS_INVALID_PARAMETER, 0);
  if (file->fd < 0) {
    IO_STATUS_BLOCK result;
    const NTSTATUS status =
        DeviceTransfer(file.Get(), IRP_MJ_WRITE, const_cast<void*>(buffer), length, offset, &result);
    return Finish(ioStatus, event, status, result.Information);
  }
  // Either write or append access allows writing at any offset.
  if (!(file->grantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
    return Finish(ioStatus, event, STATUS_ACCESS_DENIED, 0);
  }
  std::uint32_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(file->fd, static_cast<const char*>(buffer) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    // A pwrite that writes nothing is taken as a full disk.
    if (n <= 0) return Finish(ioStatus, event, n < 0 ? StatusFromErrno(errno) : STATUS_DISK_FULL, done);
    done += static_cast<std::uint32_t>(n);
  }
  file->CurrentByteOffset = static_cast<std::uint64_t>(offset) + done;
  return Finish(ioStatus, event, STATUS_SUCCESS, done);
}

namespace {

// A flush of a device open goes to its stack: a file system mounted there writes what it
// holds. A device that has nothing to flush does not know the request.
NTSTATUS FlushDevice(FILE_OBJECT* file) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK result;
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, IoGetRelatedDeviceObject(file), nullptr, 0, 0, &event,
                                          &result);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = SendForFile(file, irp, &event, &result);
  // A device that does not know the flush request is not an error.
  return status == STATUS_INVALID_DEVICE_REQUEST ? STATUS_SUCCESS : status;
}

}  // namespace

NTSTATUS ZwFlushBuffersFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus) {
  if (!ioStatus) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (file->fd < 0) return Finish(ioStatus, nullptr, FlushDevice(file.Get()), 0);
  return Finish(ioStatus, nullptr, fdatasync(file->fd) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno), 0);
}

// ---- Information ----------------------------------------------------------------------------------

FILE_BASIC_INFORMATION ReadFileBasicInformation(const std::uint8_t* at) {
  // Four 64-bit times at 0, 8, 16 and 24 and attributes at 32, little-endian, the layout
  // QueryHostInformation writes.
  FILE_BASIC_INFORMATION info;
  info.CreationTime = static_cast<std::int64_t>(le::Get64(at));
  info.LastAccessTime = static_cast<std::int64_t>(le::Get64(at + 8));
  info.LastWriteTime = static_cast<std::int64_t>(le::Get64(at + 16));
  info.ChangeTime = static_cast<std::int64_t>(le::Get64(at + 24));
  info.FileAttributes = le::Get32(at + 32);
  return info;
}

// Byte 20 is the delete-pending flag and byte 21 the folder flag, matching what
// QueryHostInformation writes.
FILE_STANDARD_INFORMATION ReadFileStandardInformation(const std::uint8_t* at) {
  FILE_STANDARD_INFORMATION info;
  info.AllocationSize = static_cast<std::int64_t>(le::Get64(at));
  info.EndOfFile = static_cast<std::int64_t>(le::Get64(at + 8));
  info.NumberOfLinks = le::Get32(at + 16);
  info.DeletePending = at[20] != 0;
  info.Directory = at[21] != 0;
  return info;
}

// Unit counts at 0 and 8, sectors per unit at 16, bytes per sector at 20;
// ReadFileFsSizeInformation reads the same layout.
void WriteFileFsSizeInformation(std::uint8_t* at, const FILE_FS_SIZE_INFORMATION& info) {
  le::Put64(at, static_cast<std::uint64_t>(info.TotalAllocationUnits));
  le::Put64(at + 8, static_cast<std::uint64_t>(info.AvailableAllocationUnits));
  le::Put32(at + 16, info.SectorsPerAllocationUnit);
  le::Put32(at + 20, info.BytesPerSector);
}

FILE_FS_SIZE_INFORMATION ReadFileFsSizeInformation(const std::uint8_t* at) {
  FILE_FS_SIZE_INFORMATION info;
  info.TotalAllocationUnits = static_cast<std::int64_t>(le::Get64(at));
  info.AvailableAllocationUnits = static_cast<std::int64_t>(le::Get64(at + 8));
  info.SectorsPerAllocationUnit = le::Get32(at + 16);
  info.BytesPerSector = le::Get32(at + 20);
  return info;
}

namespace {

// Reads one field of the shared record under the table lock; an open without a record reads false.
bool SharedFlag(FILE_OBJECT* file, bool SharedFile::*flag) {
  if (!file->hostFile || !file->hostFile->shared) return false;
  std::lock_guard guard(Files().lock);
  return file->hostFile->shared->*flag;
}

FILE_NETWORK_OPEN_INFORMATION NetworkOpenOf(const struct stat& st, bool sparse) {
  FILE_NETWORK_OPEN_INFORMATION info;
  // struct stat has no creation time, so the status-change time serves as both creation and change
  // time.
  info.CreationTime = NtTime(st.st_ctim);
  info.LastAccessTime = NtTime(st.st_atim);
  info.LastWriteTime = NtTime(st.st_mtim);
  info.ChangeTime = NtTime(st.st_ctim);
  // st_blocks counts 512-byte units; folders report an end of file of 0.
  info.AllocationSize = static_cast<std::int64_t>(st.st_blocks) * 512;
  info.EndOfFile = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  info.FileAttributes = AttributesOf(st, sparse);
  return info;
}

// Answers from fstat of the open's descriptor; each fixed-size class fails with
// STATUS_INFO_LENGTH_MISMATCH when the buffer is short, and is zero-filled first so padding bytes
// are defined.
NTSTATUS QueryHostInformation(FILE_OBJECT* file, std::uint8_t* out, std::uint32_t length,
                              FILE_INFORMATION_CLASS informationClass, std::uint64_t* written) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) return StatusFromErrno(errno);
  const bool sparse = SharedFlag(file, &SharedFile::sparse);
  const FILE_NETWORK_OPEN_INFORMATION open = NetworkOpenOf(st, sparse);
  switch (informationClass) {
    case FileBasicInformation:
      if (length < FILE_BASIC_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      for (std::uint32_t i = 0; i < FILE_BASIC_INFORMATION_SIZE; ++i) out[i] = 0;
      le::Put64(out, static_cast<std::uint64_t>(open.CreationTime));
      le::Put64(out + 8, static_cast<std::uint64_t>(open.LastAccessTime));
      le::Put64(out + 16, static_cast<std::uint64_t>(open.LastWriteTime));
      le::Put64(out + 24, static_cast<std::uint64_t>(open.ChangeTime));
      le::Put32(out + 32, open.FileAttributes);
      *written = FILE_BASIC_INFORMATION_SIZE;
      return STATUS_SUCCESS;
    case FileStandardInformation:
      if (length < FILE_STANDARD_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      for (std::uint32_t i = 0; i < FILE_STANDARD_INFORMATION_SIZE; ++i) out[i] = 0;
      le::Put64(out, static_cast<std::uint64_t>(open.AllocationSize));
      le::Put64(out + 8, static_cast<std::uint64_t>(open.EndOfFile));
      le::Put32(out + 16, static_cast<std::uint32_t>(st.st_nlink));
      out[20] = SharedFlag(file, &SharedFile::deletePending);
      out[21] = S_ISDIR(st.st_mode);
      *written = FILE_STANDARD_INFORMATION_SIZE;
      return STATUS_SUCCESS;
    case FilePositionInformation:
      if (length < FILE_INT64_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      le::Put64(out, file->CurrentByteOffset);
      *written = FILE_INT64_INFORMATION_SIZE;
      return STATUS_SUCCESS;
    case FileNetworkOpenInformation:
      if (length < FILE_NETWORK_OPEN_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      for (std::uint32_t i = 0; i < FILE_NETWORK_OPEN_INFORMATION_SIZE; ++i) out[i] = 0;
      le::Put64(out, static_cast<std::uint64_t>(open.CreationTime));
      le::Put64(out + 8, static_cast<std::uint64_t>(open.LastAccessTime));
      le::Put64(out + 16, static_cast<std::uint64_t>(open.LastWriteTime));
      le::Put64(out + 24, static_cast<std::uint64_t>(open.ChangeTime));
      le::Put64(out + 32, static_cast<std::uint64_t>(open.AllocationSize));
      le::Put64(out + 40, static_cast<std::uint64_t>(open.EndOfFile));
      le::Put32(out + 48, open.FileAttributes);
      *written = FILE_NETWORK_OPEN_INFORMATION_SIZE;
      return STATUS_SUCCESS;
    // The name is the host path with slashes turned into backslashes, e.g. "/tmp/a" as "\tmp\a".
    // The length field holds the whole name's byte count and as many characters as fit are copied:
    // a 10-character name with room for 4 writes 8 bytes, length 20 and STATUS_BUFFER_OVERFLOW.
    case FileNameInformation: {
      if (length < FILE_NAME_INFORMATION_HEADER_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      std::u16string name = file->FileName;
      for (char16_t& c : name) {
        if (c == u'/') c = u'\\';
      }
      const std::uint32_t bytes = static_cast<std::uint32_t>(name.size() * 2);
      le::Put32(out, bytes);
      const std::uint32_t room = (length - FILE_NAME_INFORMATION_HEADER_SIZE) / 2;
      const std::uint32_t copied = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(name.size()));
      for (std::uint32_t i = 0; i < copied; ++i) le::Put16(out + 4 + 2 * i, name[i]);
      *written = FILE_NAME_INFORMATION_HEADER_SIZE + copied * 2;
      return copied < name.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

// Growing a file that is neither marked nor looking sparse allocates the new range, which also
// extends its size; when the file system cannot allocate, or the file shrinks or is sparse,
// ftruncate sets the size.
NTSTATUS SetEndOfFile(FILE_OBJECT* file, std::int64_t size) {
  if (!(file->grantedAccess & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
  if (size < 0) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return StatusFromErrno(errno);
  const bool sparse = SharedFlag(file, &SharedFile::sparse) || LooksSparse(st);
  if (size > st.st_size && !sparse) {
    // A file that is not sparse gets its new range allocated, as the system this models does.
    if (fallocate(file->fd, 0, st.st_size, size - st.st_size) == 0) return STATUS_SUCCESS;
    if (errno != EOPNOTSUPP) return StatusFromErrno(errno);
  }
  return ftruncate(file->fd, size) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

// A size below the end of file truncates to it; otherwise space up to size is reserved without
// changing the end of file, and size 0 or a file system that cannot reserve counts as success.
NTSTATUS SetAllocation(FILE_OBJECT* file, std::int64_t size) {
  if (!(file->grantedAccess & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
  if (size < 0) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return StatusFromErrno(errno);
  if (size < st.st_size) return ftruncate(file->fd, size) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
  if (size == 0 || fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 || errno == EOPNOTSUPP) {
    return STATUS_SUCCESS;
  }
  return StatusFromErrno(errno);
}

// Reads raw getdents64 records: each record's length is the 16-bit value at byte 16 and its name
// starts at byte 19. The folder is empty when only "." and ".." appear; a folder that cannot be
// opened reads as not empty.
bool DirectoryIsEmpty(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool empty = true;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* name = buffer + at + 19;
      const auto recordLength = static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[at + 16]) |
                                                           (static_cast<unsigned char>(buffer[at + 17]) << 8));
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) empty = false;
      at += recordLength;
    }
  }
  close(fd);
  return empty;
}

// The pending delete is set on the shared record, so it holds for the file whichever open set it,
// and removal happens at the last close. Clearing it also clears this open's delete-on-close, so
// its own close does not set it again.
NTSTATUS SetDisposition(FILE_OBJECT* file, bool deleteFile) {
  if (!(file->grantedAccess & DELETE)) return STATUS_ACCESS_DENIED;
  HostFile* host = file->hostFile;
  if (!host || !host->shared) return STATUS_INVALID_PARAMETER;
  // Only an empty folder may be marked; the check runs before the lock is taken.
  if (deleteFile && host->directory && !DirectoryIsEmpty(host->path)) return STATUS_DIRECTORY_NOT_EMPTY;
  std::lock_guard guard(Files().lock);
  host->shared->deletePending = deleteFile;
  if (!deleteFile) host->deleteOnClose = false;
  return STATUS_SUCCESS;
}

NTSTATUS SetHostInformation(FILE_OBJECT* file, const std::uint8_t* in, std::uint32_t length,
                            FILE_INFORMATION_CLASS informationClass) {
  switch (informationClass) {
    case FileEndOfFileInformation:
      if (length < FILE_INT64_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      return SetEndOfFile(file, static_cast<std::int64_t>(le::Get64(in)));
    case FileAllocationInformation:
      if (length < FILE_INT64_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      return SetAllocation(file, static_cast<std::int64_t>(le::Get64(in)));
    case FilePositionInformation:
      if (length < FILE_INT64_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      file->CurrentByteOffset = le::Get64(in);
      return STATUS_SUCCESS;
    case FileDispositionInformation:
      if (length < FILE_DISPOSITION_INFORMATION_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
      return SetDisposition(file, in[0] != 0);
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

}  // namespace

// Only host opens can be queried; device opens get STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* information, std::uint32_t length,
                                FILE_INFORMATION_CLASS informationClass) {
  if (!ioStatus || !information) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (file->fd < 0) return Finish(ioStatus, nullptr, STATUS_INVALID_DEVICE_REQUEST, 0);
  std::uint64_t written = 0;
  const NTSTATUS status =
      QueryHostInformation(file.Get(), static_cast<std::uint8_t*>(information), length, informationClass, &written);
  return Finish(ioStatus, nullptr, status, written);
}

NTSTATUS ZwSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, const void* information,
                              std::uint32_t length, FILE_INFORMATION_CLASS informationClass) {
  if (!ioStatus || !information) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (file->fd < 0) return Finish(ioStatus, nullptr, STATUS_INVALID_DEVICE_REQUEST, 0);
  const NTSTATUS status =
      SetHostInformation(file.Get(), static_cast<const std::uint8_t*>(information), length, informationClass);
  return Finish(ioStatus, nullptr, status, 0);
}

// A host path is answered from stat, which follows symbolic links, with no sparse record
// consulted. For a device name only existence is checked: a path below the device is opened and
// closed so its driver decides, and the answer is zeroed apart from FILE_ATTRIBUTE_NORMAL.
NTSTATUS ZwQueryFullAttributesFile(const OBJECT_ATTRIBUTES* objectAttributes,
                                   FILE_NETWORK_OPEN_INFORMATION* information) {
  if (!objectAttributes || !objectAttributes->ObjectName || !information) return STATUS_INVALID_PARAMETER;
  const std::u16string_view name = StringView(*objectAttributes->ObjectName);
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::string path;
  if (IoHostPathOfName(name, &path)) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? MissingStatus(path) : StatusFromErrno(errno);
    *information = NetworkOpenOf(st, false);
    return STATUS_SUCCESS;
  }
  DEVICE_OBJECT* device = nullptr;
  std::u16string remainder;
  NTSTATUS status = IoFindNamedDevice(name, &device, &remainder);
  if (!NT_SUCCESS(status)) return status;
  device->Dereference();
  if (!remainder.empty()) {
    // A path below a device is the device's (or its file system's) to answer.
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK ioStatus;
    status = ZwOpenFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, objectAttributes, &ioStatus, FILE_SHARE_ALL,
                        FILE_SYNCHRONOUS_IO_NONALERT);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(handle);
  }
  *information = FILE_NETWORK_OPEN_INFORMATION{};
  information->FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryVolumeInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* information,
                                      std::uint32_t length, FS_INFORMATION_CLASS informationClass) {
  if (!ioStatus || !information) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  // Device opens send a volume query down the stack with the caller's buffer as the system buffer,
  // so the driver writes the reply straight into it.
  if (file->fd < 0) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK result;
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_QUERY_VOLUME_INFORMATION, IoGetRelatedDeviceObject(file.Get()),
                                            information, length, 0, &event, &result);
    if (!irp) return Finish(ioStatus, nullptr, STATUS_INSUFFICIENT_RESOURCES, 0);
    irp->AssociatedIrp.SystemBuffer = information;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->Parameters.QueryVolume.Length = length;
    next->Parameters.QueryVolume.FsInformationClass = informationClass;
    const NTSTATUS status = SendForFile(file.Get(), irp, &event, &result);
    return Finish(ioStatus, nullptr, status, result.Information);
  }
  // Host opens answer only FileFsSizeInformation.
  if (informationClass != FileFsSizeInformation) return Finish(ioStatus, nullptr, STATUS_INVALID_INFO_CLASS, 0);
  if (length < FILE_FS_SIZE_INFORMATION_SIZE) return Finish(ioStatus, nullptr, STATUS_INFO_LENGTH_MISMATCH, 0);
  struct statvfs fs;
  if (fstatvfs(file->fd, &fs) != 0) return Finish(ioStatus, nullptr, StatusFromErrno(errno), 0);
  FILE_FS_SIZE_INFORMATION size;
  size.BytesPerSector = 512;
  // An allocation unit is the file system's fragment size in 512-byte sectors: a 4096-byte
  // fragment gives 8, and a fragment under 512 bytes still counts as one sector.
  size.SectorsPerAllocationUnit = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(fs.f_frsize / 512));
  size.TotalAllocationUnits = static_cast<std::int64_t>(fs.f_blocks);
  size.AvailableAllocationUnits = static_cast<std::int64_t>(fs.f_bavail);
  WriteFileFsSizeInformation(static_cast<std::uint8_t*>(information), size);
  return Finish(ioStatus, nullptr, STATUS_SUCCESS, FILE_FS_SIZE_INFORMATION_SIZE);
}

// ---- Control requests -------------------------------------------------------------------------------

namespace {

// Empty input or a nonzero first byte means sparse; the flag lives only in the shared record, seen
// by each open of the file, and folders are refused.
NTSTATUS SetSparse(FILE_OBJECT* file, const void* input, std::uint32_t inputLength) {
  if (!(file->grantedAccess & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES))) return STATUS_ACCESS_DENIED;
  const bool sparse = inputLength == 0 || static_cast<const std::uint8_t*>(input)[0] != 0;
  if (!file->hostFile || !file->hostFile->shared || file->hostFile->directory) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(Files().lock);
  file->hostFile->shared->sparse = sparse;
  return STATUS_SUCCESS;
}

// Any format but COMPRESSION_FORMAT_NONE sets the host's compression flag and NONE clears it; a
// file system without these flags gives STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS SetCompression(FILE_OBJECT* file, const void* input, std::uint32_t inputLength) {
  if (!input || inputLength < 2) return STATUS_INVALID_PARAMETER;
  const std::uint16_t format = le::Get16(static_cast<const std::uint8_t*>(input));
  int flags = 0;
  if (ioctl(file->fd, FS_IOC_GETFLAGS, &flags) != 0) return STATUS_INVALID_DEVICE_REQUEST;
  flags = format == COMPRESSION_FORMAT_NONE ? (flags & ~FS_COMPR_FL) : (flags | FS_COMPR_FL);
  return ioctl(file->fd, FS_IOC_SETFLAGS, &flags) == 0 ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

// Device opens pass the request down their stack; host opens know only FSCTL_SET_SPARSE and
// FSCTL_SET_COMPRESSION, and return no output bytes.
NTSTATUS Control(HANDLE fileHandle, bool fileSystem, KEVENT* event, IO_STATUS_BLOCK* ioStatus, std::uint32_t code,
                 const void* input, std::uint32_t inputLength, void* output, std::uint32_t outputLength) {
  if (!ioStatus || (!input && inputLength) || (!output && outputLength)) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (file->fd < 0) {
    IO_STATUS_BLOCK result;
    const NTSTATUS status =
        DeviceControl(file.Get(), fileSystem, code, input, inputLength, output, outputLength, &result);
    return Finish(ioStatus, event, status, result.Information);
  }
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (fileSystem && code == FSCTL_SET_SPARSE) status = SetSparse(file.Get(), input, inputLength);
  if (fileSystem && code == FSCTL_SET_COMPRESSION) status = SetCompression(file.Get(), input, inputLength);
  return Finish(ioStatus, event, status, 0);
}

}  // namespace

NTSTATUS ZwDeviceIoControlFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE, void*, IO_STATUS_BLOCK* ioStatus,
                               std::uint32_t ioControlCode, const void* inputBuffer, std::uint32_t inputLength,
                               void* outputBuffer, std::uint32_t outputLength) {
  return Control(fileHandle, false, event, ioStatus, ioControlCode, inputBuffer, inputLength, outputBuffer,
                 outputLength);
}

NTSTATUS ZwFsControlFile(HANDLE fileHandle, KEVENT* event, PIO_APC_ROUTINE, void*, IO_STATUS_BLOCK* ioStatus,
                         std::uint32_t fsControlCode, const void* inputBuffer, std::uint32_t inputLength,
                         void* outputBuffer, std::uint32_t outputLength) {
  return Control(fileHandle, true, event, ioStatus, fsControlCode, inputBuffer, inputLength, outputBuffer,
                 outputLength);
}

// Opens the named device unchecked, with no token and no sharing; the caller gets the file object
// and the device it is related to.
NTSTATUS IoGetDeviceObjectPointer(const UNICODE_STRING* objectName, ACCESS_MASK desiredAccess, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device) {
  if (!objectName || !file || !device) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  *device = nullptr;
  OpenRequest request;
  request.access = MapGenericFileAccess(desiredAccess);
  request.disposition = FILE_OPEN;
  FILE_OBJECT* opened = nullptr;
  const NTSTATUS status = OpenNamedDevice(StringView(*objectName), request, nullptr, nullptr, &opened);
  if (!NT_SUCCESS(status)) return status;
  *file = opened;
  *device = IoGetRelatedDeviceObject(opened);
  return STATUS_SUCCESS;
}

// ---- Sections ------------------------------------------------------------------------------------------

namespace {

// fd is duplicated from the file, so closing the file's handle does not end the section.
class SectionObject final : public KObject {
 public:
  SectionObject() : KObject(ObjectType::Section) {}
  ~SectionObject() override {
    if (fd >= 0) close(fd);
  }
  int fd = -1;  // a descriptor of its own: the section outlives the file's handle
  std::uint64_t maximumSize = 0;
  bool writable = false;
};

// Base address to size for each mapped view, so unmapping knows the length munmap needs.
struct ViewTable {
  std::mutex lock;
  std::map<void*, std::size_t> views;
};

ViewTable& Views() {
  static ViewTable* table = new ViewTable;
  return *table;
}

}  // namespace

// Only PAGE_READONLY and PAGE_READWRITE sections of host files are made; the open needs read
// access, and write access too for a writable one.
NTSTATUS ZwCreateSection(HANDLE* sectionHandle, ACCESS_MASK, const OBJECT_ATTRIBUTES*, const std::int64_t* maximumSize,
                         std::uint32_t pageProtection, std::uint32_t, HANDLE fileHandle) {
  if (!sectionHandle) return STATUS_INVALID_PARAMETER;
  *sectionHandle = nullptr;
  if (pageProtection != PAGE_READONLY && pageProtection != PAGE_READWRITE) return STATUS_INVALID_PARAMETER;
  if (maximumSize && *maximumSize < 0) return STATUS_INVALID_PARAMETER;
  FileReference file(fileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (file->fd < 0 || (file->hostFile && file->hostFile->directory)) return STATUS_INVALID_FILE_FOR_SECTION;
  const bool writable = pageProtection == PAGE_READWRITE;
  if (!(file->grantedAccess & FILE_READ_DATA) || (writable && !(file->grantedAccess & FILE_WRITE_DATA))) {
    return STATUS_ACCESS_DENIED;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) return StatusFromErrno(errno);
  // A missing or zero maximum size means the file's size, and an empty file cannot be mapped. A
  // larger size grows a writable section's file: a 100-byte file with maximum 4096 is extended to
  // 4096 bytes, while a read-only one gets STATUS_SECTION_TOO_BIG.
  std::uint64_t size = maximumSize && *maximumSize ? static_cast<std::uint64_t>(*maximumSize) : 0;
  if (size == 0) size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return STATUS_MAPPED_FILE_SIZE_ZERO;
  if (size > static_cast<std::uint64_t>(st.st_size)) {
    if (!writable) return STATUS_SECTION_TOO_BIG;
    if (ftruncate(file->fd, static_cast<off_t>(size)) != 0) return StatusFromErrno(errno);
  }
  auto* section = new SectionObject;
  section->fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  section->maximumSize = size;
  section->writable = writable;
  if (section->fd < 0) {
    section->Dereference();
    return StatusFromErrno(errno);
  }
  const NTSTATUS status = ObOpenObjectByPointer(section, sectionHandle);
  section->Dereference();
  return status;
}

// The offset must be a multiple of MM_ALLOCATION_GRANULARITY inside the section: a misaligned or
// negative one is an invalid parameter, an aligned one at or past the end an invalid view size. A
// size of 0 maps up to the section end.
NTSTATUS ZwMapViewOfSection(HANDLE sectionHandle, HANDLE, void** baseAddress, std::uintptr_t, std::size_t,
                            std::int64_t* sectionOffset, std::size_t* viewSize, SECTION_INHERIT, std::uint32_t,
                            std::uint32_t win32Protect) {
  if (!baseAddress || !viewSize) return STATUS_INVALID_PARAMETER;
  void* object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(sectionHandle, ObjectType::Section, &object);
  if (!NT_SUCCESS(status)) return status;
  auto* section = static_cast<SectionObject*>(object);
  const std::int64_t offset = sectionOffset ? *sectionOffset : 0;
  std::size_t size = *viewSize;
  const bool aligned = offset >= 0 && static_cast<std::uint64_t>(offset) % MM_ALLOCATION_GRANULARITY == 0;
  if (!aligned || static_cast<std::uint64_t>(offset) >= section->maximumSize) {
    section->Dereference();
    return aligned ? STATUS_INVALID_VIEW_SIZE : STATUS_INVALID_PARAMETER;
  }
  if (size == 0) size = static_cast<std::size_t>(section->maximumSize - static_cast<std::uint64_t>(offset));
  if (size > section->maximumSize - static_cast<std::uint64_t>(offset)) {
    section->Dereference();
    return STATUS_INVALID_VIEW_SIZE;
  }
  // Write access comes only from PAGE_READWRITE, and only on a writable section.
  const bool write = win32Protect == PAGE_READWRITE;
  if (write && !section->writable) {
    section->Dereference();
    return STATUS_SECTION_PROTECTION;
  }
  void* address = mmap(nullptr, size, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, section->fd, offset);
  // A mapping stays valid after its descriptor or section goes, so the reference is dropped right
  // after mmap.
  section->Dereference();
  if (address == MAP_FAILED) return StatusFromErrno(errno);
  {
    ViewTable& views = Views();
    std::lock_guard guard(views.lock);
    views.views[address] = size;
  }
  *baseAddress = address;
  *viewSize = size;
  return STATUS_SUCCESS;
}

// Only a base address returned by ZwMapViewOfSection is known; any other address gives
// STATUS_NOT_MAPPED_VIEW.
NTSTATUS ZwUnmapViewOfSection(HANDLE, void* baseAddress) {
  std::size_t size = 0;
  {
    ViewTable& views = Views();
    std::lock_guard guard(views.lock);
    const auto it = views.views.find(baseAddress);
    if (it == views.views.end()) return STATUS_NOT_MAPPED_VIEW;
    size = it->second;
    views.views.erase(it);
  }
  munmap(baseAddress, size);
  return STATUS_SUCCESS;
}
