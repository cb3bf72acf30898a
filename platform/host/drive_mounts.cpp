#include "platform/host/drive_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/host/identity.h"
#include "platform/kernel/file.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"
#include "platform/kernel/logon.h"
#include "platform/kernel/mountmgr.h"

// ---- Recognition ----------------------------------------------------------------------------------

FileSystemKind RecogniseFileSystem(const std::uint8_t* sector, std::size_t size) {
  if (size < 512) return FileSystemKind::Raw;
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) return FileSystemKind::Ntfs;
  if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return FileSystemKind::ExFat;
  if (le::Get16(sector + 510) != 0xAA55 || (sector[0] != 0xEB && sector[0] != 0xE9)) return FileSystemKind::Raw;
  const std::uint16_t bytesPerSector = le::Get16(sector + 11);
  const std::uint8_t sectorsPerCluster = sector[13];
  const bool powerOfTwo = sectorsPerCluster && !(sectorsPerCluster & (sectorsPerCluster - 1));
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) || !powerOfTwo ||
      le::Get16(sector + 14) == 0 || sector[16] == 0) {
    return FileSystemKind::Raw;
  }
  const bool fat32 = le::Get16(sector + 17) == 0 && le::Get16(sector + 22) == 0 && le::Get32(sector + 36) != 0;
  return fat32 ? FileSystemKind::Fat32 : FileSystemKind::Fat;
}

const char* FileSystemName(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Fat: return "FAT";
    case FileSystemKind::Fat32: return "FAT32";
    case FileSystemKind::ExFat: return "exFAT";
    case FileSystemKind::Ntfs: return "NTFS";
    default: return "RAW";
  }
}

namespace {

constexpr std::uint8_t kIrpMjFlushBuffers = 0x09;
constexpr NTSTATUS STATUS_NOT_LOCKED = NtStatus(0xC000002A);
constexpr NTSTATUS STATUS_VOLUME_DISMOUNTED = NtStatus(0xC000026E);
constexpr std::uint32_t kNtfsCompressedAttribute = 0x800;
constexpr int kDriverCloseWaitSteps = 1500;  // 20 ms each: a driver writing back a large cache gets 30 s
constexpr int kLoopReadAheadKiB = 16384;

// ---- Processes and files --------------------------------------------------------------------------

std::string Basename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::vector<int> AllProcesses() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  return pids;
}

bool Below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Whether any process holds a file (or its working folder) on the tree at dir; `exact`
// asks for that one file instead.
bool AnyProcessHolds(const std::string& target, bool exact) {
  for (const int pid : AllProcesses()) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (!exact && Below(ReadLink(base + "/cwd"), target)) return true;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) continue;
    bool found = false;
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      const std::string link = ReadLink(base + "/fd/" + entry->d_name);
      if (exact ? link == target : Below(link, target)) {
        found = true;
        break;
      }
    }
    closedir(fds);
    if (found) return true;
  }
  return false;
}

bool IsMountPoint(const std::string& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // Field 5 is the mount point (with spaces escaped; our paths have none).
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 1);
    if (line.substr(at + 1, end - at - 1) == dir) return true;
  }
  return false;
}

// What a file-system driver keeps of root's privileges: mounting itself (CAP_SYS_ADMIN),
// reaching a session drive's mount point inside its owner's closed folder
// (CAP_DAC_READ_SEARCH), and clearing its supplementary groups, as ntfs-3g does at start
// (CAP_SETGID).
constexpr int kDriverCapabilities[] = {CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH, CAP_SETGID};

// In a forked child: whatever it executes next gets the driver's capabilities and no way
// to gain more (set-user-id programs included).
bool RestrictToDriverCapabilities() {
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    if (std::find(std::begin(kDriverCapabilities), std::end(kDriverCapabilities), capability) !=
        std::end(kDriverCapabilities)) {
      continue;
    }
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return false;
  for (__user_cap_data_struct& set : sets) set.inheritable = 0;
  if (syscall(SYS_capset, &header, sets) != 0) return false;
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Runs a command and waits for it; prepare (when given) runs in the child first, and the
// command does not run when it fails.
int Run(const std::vector<std::string>& argv, bool (*prepare)() = nullptr) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (prepare && !prepare()) {
      std::perror("drvhost: cannot narrow a file-system driver's privileges");
      _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);  // some drivers talk a lot; a failed mount is reported by the host
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Mounts ----------------------------------------------------------------------------------------

struct Mount {
  std::u16string link;        // the letter link's full name
  std::u16string deviceName;  // "\Device\..."
  std::string deviceFile;     // <run>/devices/<name>
  std::string mountDir;
  std::string loopDevice;     // the loop device over the device file, which the driver mounts
  std::uint32_t uid = 0;      // owner of a session-only mount (0: global)
  std::uint32_t gid = 0;
  bool sessionOnly = false;
  FileSystemKind kind = FileSystemKind::Raw;
  DEVICE_OBJECT* volume = nullptr;  // referenced
  DEVICE_OBJECT* filter = nullptr;  // our device on top of the volume's stack
  DEVICE_OBJECT* lower = nullptr;   // the device it was stacked on
  std::mutex lock;                  // guards the state below
  bool mounted = false;
  bool mountDeferred = false;       // mounted when the request that made the link ends
  std::atomic<FILE_OBJECT*> locker{nullptr};  // the open that holds the volume lock
};

struct DriveState {
  std::mutex lock;
  std::string runDir;
  DRIVER_OBJECT* driver = nullptr;
  std::vector<std::unique_ptr<Mount>> mounts;
  // Mounts whose link is gone; kept while a request might still reach their device.
  std::vector<std::unique_ptr<Mount>> retired;
};

DriveState& State() {
  static DriveState* state = new DriveState;
  return *state;
}

NTSTATUS ReadFirstSector(DEVICE_OBJECT* device, std::vector<std::uint8_t>* sector) {
  sector->assign(std::max<std::uint32_t>(512, device->SectorSize), 0);
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top, sector->data(), static_cast<std::uint32_t>(sector->size()),
                                          0, &event, &ioStatus);
  const NTSTATUS status = irp ? IoCallDriverAndWait(top, irp, &event, &ioStatus) : STATUS_INSUFFICIENT_RESOURCES;
  top->Dereference();
  return status;
}

// Output of a command (its first line), or empty when it failed.
std::string RunForLine(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += "'" + a + "' ";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The running kernel's own driver for the kind, when it has one.
std::string KernelDriver(FileSystemKind kind) {
  const std::string wanted = kind == FileSystemKind::Ntfs ? "ntfs3" : kind == FileSystemKind::ExFat ? "exfat" : "vfat";
  std::ifstream filesystems("/proc/filesystems");
  std::string line;
  while (std::getline(filesystems, line)) {
    const auto tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == wanted) return wanted;
  }
  return {};
}

std::vector<std::string> DriverCommand(const Mount& m) {
  const std::string& source = m.loopDevice;
  const std::string owner = m.sessionOnly ? "uid=" + std::to_string(m.uid) + ",gid=" + std::to_string(m.gid) +
                                                ",umask=077"
                                          : "umask=000";
  if (const std::string kernel = KernelDriver(m.kind); !kernel.empty()) {
    return {"mount", "-t", kernel, "-o", owner, source, m.mountDir};
  }
  switch (m.kind) {
    case FileSystemKind::Ntfs:
      return {"ntfs-3g", "-o", "allow_other,big_writes," + owner, source, m.mountDir};
    case FileSystemKind::ExFat:
      return {"mount.exfat-fuse", "-o", "allow_other," + owner, source, m.mountDir};
    default:
      return {"fusefat", "-o", "rw+,allow_other", source, m.mountDir};
  }
}

// Writes what the loop device's page cache holds through to the volume and waits for it.
int FlushLoop(const Mount& m) {
  const int fd = open(m.loopDevice.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = fsync(fd);
  close(fd);
  return result;
}

// A loop device still open (under a detached tree) goes when its last user closes it.
void DetachLoop(Mount& m) {
  if (m.loopDevice.empty()) return;
  FlushLoop(m);
  Run({"losetup", "-d", m.loopDevice});
  m.loopDevice.clear();
}

// The volume's VPB tells drivers whether a file system is mounted on it; our device on
// top stands for the file system's volume device.
void SetVpbMounted(Mount& m, bool mounted) {
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  if (VPB* vpb = m.volume->Vpb) {
    vpb->DeviceObject = mounted ? m.filter : nullptr;
    if (mounted) vpb->Flags |= VPB_MOUNTED;
    else vpb->Flags &= static_cast<std::uint16_t>(~VPB_MOUNTED);
  }
  IoReleaseVpbSpinLock(irql);
}

// Recognises the file system and mounts it; a RAW volume stays unmounted.
void MountFileSystem(Mount& m) {
  std::vector<std::uint8_t> sector;
  if (!NT_SUCCESS(ReadFirstSector(m.volume, &sector))) return;
  m.kind = RecogniseFileSystem(sector.data(), sector.size());
  // The letter's folder and the name of its file system tell user mode which drives exist.
  mkdir(m.mountDir.c_str(), 0700);
  chown(m.mountDir.c_str(), m.uid, m.gid);
  chmod(m.mountDir.c_str(), m.sessionOnly ? 0700 : 0755);
  if (std::FILE* name = std::fopen((m.mountDir + ".fs").c_str(), "w")) {
    std::fputs(FileSystemName(m.kind), name);
    // The second line is the volume's label, which the drive root reports.
    if (m.kind != FileSystemKind::Raw) {
      std::fputs("\n", name);
      std::fputs(RunForLine({"blkid", "-p", "-s", "LABEL", "-o", "value", m.deviceFile}).c_str(), name);
    }
    std::fclose(name);
    chmod((m.mountDir + ".fs").c_str(), 0644);
  }
  if (m.kind == FileSystemKind::Raw) return;
  // Every driver mounts a loop device over the device file. The block device's page cache
  // serves the drivers' many small reads and gathers their writes into large ones; direct
  // I/O below it keeps a second copy of the volume out of the page cache.
  m.loopDevice = RunForLine({"losetup", "--direct-io=on", "--find", "--show", m.deviceFile});
  if (m.loopDevice.empty()) {
    std::fprintf(stderr, "drvhost: no loop device for %s\n", m.deviceFile.c_str());
    return;
  }
  // Read ahead in pieces of the device file's largest transfer, several at once.
  std::ofstream(("/sys/block/" + m.loopDevice.substr(m.loopDevice.rfind('/') + 1) + "/queue/read_ahead_kb").c_str())
      << kLoopReadAheadKiB;
  if (Run(DriverCommand(m), RestrictToDriverCapabilities) != 0 || !IsMountPoint(m.mountDir)) {
    std::fprintf(stderr, "drvhost: cannot mount %s (%s) at %s\n", m.deviceFile.c_str(), FileSystemName(m.kind),
                 m.mountDir.c_str());
    DetachLoop(m);
    return;
  }
  m.mounted = true;
  SetVpbMounted(m, true);
}

// Unmounts; a lazy unmount detaches at once and the tree goes when its last user leaves.
// Returns when the driver has closed the device file, so that it has written everything.
void UnmountFileSystem(Mount& m, bool lazy) {
  if (!m.mounted) return;
  bool detached = lazy;
  if (lazy || umount2(m.mountDir.c_str(), 0) != 0) {
    umount2(m.mountDir.c_str(), MNT_DETACH);
    detached = true;
  }
  m.mounted = false;
  SetVpbMounted(m, false);
  // A detached tree lives on while files are open on it; its driver ends with the last one.
  if (!detached) {
    for (int step = 0; step < kDriverCloseWaitSteps && AnyProcessHolds(m.loopDevice, true); ++step) usleep(20000);
  }
  DetachLoop(m);
}

// Whether this thread runs a client's request, and the drives whose mount waits for its end.
thread_local bool inClientRequest = false;
thread_local std::vector<Mount*> deferredMounts;

// Mounts a drive whose mount was deferred; the caller holds m.lock.
void MountIfDeferred(Mount& m) {
  if (!m.mountDeferred) return;
  m.mountDeferred = false;
  MountFileSystem(m);
}

// ---- The device on top of the volume ---------------------------------------------------------------

NTSTATUS Complete(IRP* irp, NTSTATUS status, std::uint64_t information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(Mount& m, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(m.lower ? m.lower : m.volume, irp);
}

NTSTATUS StatusOfErrno(int error) {
  switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case ENOSPC: return STATUS_DISK_FULL;
    default: return STATUS_UNSUCCESSFUL;
  }
}

std::string HostPathBelow(const Mount& m, std::u16string_view fileName) {
  std::string path = m.mountDir;
  for (const char c : Utf16ToUtf8(fileName)) path.push_back(c == '\\' ? '/' : c);
  while (path.size() > m.mountDir.size() && path.back() == '/') path.pop_back();
  return path;
}

NTSTATUS FileSystemSize(const std::string& dir, IRP* irp, const IO_STACK_LOCATION* stack) {
  if (stack->Parameters.QueryVolume.FsInformationClass != FileFsSizeInformation) return Complete(irp, STATUS_INVALID_INFO_CLASS);
  if (stack->Parameters.QueryVolume.Length < FILE_FS_SIZE_INFORMATION_SIZE) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) != 0) return Complete(irp, StatusOfErrno(errno));
  FILE_FS_SIZE_INFORMATION size;
  size.BytesPerSector = 512;
  size.SectorsPerAllocationUnit = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(fs.f_frsize / 512));
  size.TotalAllocationUnits = static_cast<std::int64_t>(fs.f_blocks);
  size.AvailableAllocationUnits = static_cast<std::int64_t>(fs.f_bavail);
  void* out = irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer
                                              : MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  WriteFileFsSizeInformation(static_cast<std::uint8_t*>(out), size);
  return Complete(irp, STATUS_SUCCESS, FILE_FS_SIZE_INFORMATION_SIZE);
}

// Makes the driver write what it holds: a sync of the whole file system, then of its root
// (FUSE drivers write their tables back on an fsync), then of the loop device below it.
NTSTATUS FlushFileSystem(const Mount& m) {
  const int fd = open(m.mountDir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return StatusOfErrno(errno);
  syncfs(fd);
  const int result = fsync(fd);
  close(fd);
  if (result != 0 && errno != EINVAL && errno != ENOSYS) return StatusOfErrno(errno);
  return FlushLoop(m) == 0 ? STATUS_SUCCESS : StatusOfErrno(errno);
}

NTSTATUS SetCompression(const Mount& m, const std::string& path, IRP* irp) {
  if (m.kind != FileSystemKind::Ntfs) return STATUS_INVALID_DEVICE_REQUEST;
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.FileSystemControl.InputBufferLength < 2 || !irp->AssociatedIrp.SystemBuffer) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::uint16_t format = le::Get16(static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer));
  std::uint8_t bytes[4] = {};
  if (getxattr(path.c_str(), "system.ntfs_attrib", bytes, sizeof bytes) != sizeof bytes) return StatusOfErrno(errno);
  std::uint32_t attributes = le::Get32(bytes);
  attributes = format == COMPRESSION_FORMAT_NONE ? (attributes & ~kNtfsCompressedAttribute)
                                                 : (attributes | kNtfsCompressedAttribute);
  le::Put32(bytes, attributes);
  return setxattr(path.c_str(), "system.ntfs_attrib", bytes, sizeof bytes, 0) == 0 ? STATUS_SUCCESS
                                                                                  : StatusOfErrno(errno);
}

// An open of a path below the volume ("\Device\X\dir"): folders are made with mkdir.
NTSTATUS CreatePath(Mount& m, IRP* irp, const IO_STACK_LOCATION* stack, const std::string& path) {
  if (!m.mounted) return Complete(irp, STATUS_OBJECT_PATH_NOT_FOUND);
  const std::uint32_t disposition = stack->Parameters.Create.Options >> 24;
  const std::uint32_t options = stack->Parameters.Create.Options & 0x00FFFFFF;
  const bool create = disposition == FILE_CREATE || disposition == FILE_OPEN_IF;
  if ((options & FILE_DIRECTORY_FILE) && create) {
    if (mkdir(path.c_str(), 0777) == 0) return Complete(irp, STATUS_SUCCESS, FILE_CREATED);
    if (errno != EEXIST || disposition == FILE_CREATE) return Complete(irp, StatusOfErrno(errno));
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const std::string parent = path.substr(0, path.rfind('/'));
    if (errno == ENOENT && stat(parent.c_str(), &st) != 0) return Complete(irp, STATUS_OBJECT_PATH_NOT_FOUND);
    return Complete(irp, StatusOfErrno(errno));
  }
  if ((options & FILE_DIRECTORY_FILE) && !S_ISDIR(st.st_mode)) return Complete(irp, STATUS_NOT_A_DIRECTORY);
  return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS PathRequest(Mount& m, IRP* irp, const IO_STACK_LOCATION* stack) {
  const std::string path = HostPathBelow(m, stack->FileObject->FileName);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      return CreatePath(m, irp, stack, path);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return FileSystemSize(m.mountDir, irp, stack);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      if (stack->Parameters.FileSystemControl.FsControlCode == FSCTL_SET_COMPRESSION) {
        return Complete(irp, SetCompression(m, path, irp));
      }
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

void SetVpbLocked(Mount& m, bool locked) {
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  if (locked) m.volume->vpb.Flags |= VPB_LOCKED;
  else m.volume->vpb.Flags &= static_cast<std::uint16_t>(~VPB_LOCKED);
  IoReleaseVpbSpinLock(irql);
}

// The lock ends: a file system dismounted under it comes back with what is on the volume now.
void Unlock(Mount& m) {
  m.locker = nullptr;
  SetVpbLocked(m, false);
  if (!m.mounted) MountFileSystem(m);
}

NTSTATUS VolumeFsControl(Mount& m, IRP* irp, const IO_STACK_LOCATION* stack) {
  std::lock_guard guard(m.lock);
  switch (stack->Parameters.FileSystemControl.FsControlCode) {
    case FSCTL_LOCK_VOLUME:
      if (m.locker) return Complete(irp, STATUS_ACCESS_DENIED);
      if (m.mounted && AnyProcessHolds(m.mountDir, false)) return Complete(irp, STATUS_ACCESS_DENIED);
      m.locker = stack->FileObject ? stack->FileObject : reinterpret_cast<FILE_OBJECT*>(&m);
      SetVpbLocked(m, true);
      return Complete(irp, STATUS_SUCCESS);
    case FSCTL_UNLOCK_VOLUME:
      if (!m.locker) return Complete(irp, STATUS_NOT_LOCKED);
      Unlock(m);
      return Complete(irp, STATUS_SUCCESS);
    case FSCTL_DISMOUNT_VOLUME:
      UnmountFileSystem(m, m.locker == nullptr);
      return Complete(irp, STATUS_SUCCESS);
    case FSCTL_IS_VOLUME_MOUNTED:
      return Complete(irp, m.mounted ? STATUS_SUCCESS : STATUS_VOLUME_DISMOUNTED);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS FilterDispatch(DEVICE_OBJECT* device, IRP* irp) {
  Mount& m = **static_cast<Mount**>(device->DeviceExtension);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const bool pathRequest = stack->FileObject && !stack->FileObject->FileName.empty();
  // A request that asks the file system finds it mounted, even before the request that
  // made the letter has ended.
  if (pathRequest || stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL ||
      stack->MajorFunction == IRP_MJ_QUERY_VOLUME_INFORMATION || stack->MajorFunction == kIrpMjFlushBuffers) {
    std::lock_guard guard(m.lock);
    MountIfDeferred(m);
  }
  if (pathRequest) return PathRequest(m, irp, stack);
  switch (stack->MajorFunction) {
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      return VolumeFsControl(m, irp, stack);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      if (m.mounted) return FileSystemSize(m.mountDir, irp, stack);
      break;
    case kIrpMjFlushBuffers:
      return Complete(irp, m.mounted ? FlushFileSystem(m) : STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
      // Only the locker's own close takes the lock: a driver's opens come and go while
      // a mount holds it.
      if (stack->FileObject && m.locker.load() == stack->FileObject) {
        std::lock_guard guard(m.lock);
        if (m.locker.load() == stack->FileObject) Unlock(m);
      }
      break;
    default:
      break;
  }
  return PassDown(m, irp);
}

NTSTATUS FilterEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (auto& major : driver->MajorFunction) major = FilterDispatch;
  return STATUS_SUCCESS;
}

// ---- Letter links ------------------------------------------------------------------------------------

// Where a letter link's drive is mounted, and for whom; false for other links.
bool MountPlace(std::u16string_view link, const std::string& runDir, Mount* m) {
  if (const char16_t letter = LetterOfLink(link)) {
    m->mountDir = runDir + "/drives/" + static_cast<char>(letter);
    return true;
  }
  constexpr std::u16string_view kSessions = u"\\Sessions\\0\\DosDevices\\";
  // "HHHHHHHH-LLLLLLLL\X:"
  if (link.size() != kSessions.size() + 20 || !EqualsIgnoreCase(link.substr(0, kSessions.size()), kSessions)) {
    return false;
  }
  const std::string rest = Utf16ToUtf8(link.substr(kSessions.size()));
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[18])));
  if (rest[8] != '-' || rest[17] != '\\' || letter < 'A' || letter > 'Z' || rest[19] != ':') return false;
  const std::uint64_t id = std::stoull(rest.substr(0, 8), nullptr, 16) << 32 | std::stoull(rest.substr(9, 8), nullptr, 16);
  if (!SeLogonSessionUser(LUID::From(id), &m->uid, &m->gid)) return false;
  const std::string sessionDir = runDir + "/sessions/" + rest.substr(0, 17);
  mkdir(sessionDir.c_str(), 0700);
  chown(sessionDir.c_str(), m->uid, m->gid);
  chmod(sessionDir.c_str(), 0700);
  m->mountDir = sessionDir + "/" + letter;
  m->sessionOnly = true;
  return true;
}

DEVICE_OBJECT* DiskDevice(std::u16string_view name) {
  KObject* object = nullptr;
  if (!NT_SUCCESS(ObLookupObject(name, &object))) return nullptr;
  if (object->Type() != ObjectType::Device || static_cast<DEVICE_OBJECT*>(object)->DeviceType != FILE_DEVICE_DISK) {
    object->Dereference();
    return nullptr;
  }
  return static_cast<DEVICE_OBJECT*>(object);
}

void LinkCreated(DriveState& s, std::u16string_view link, std::u16string_view target) {
  auto m = std::make_unique<Mount>();
  if (!MountPlace(link, s.runDir, m.get())) return;
  m->volume = DiskDevice(target);
  if (!m->volume) return;
  const std::u16string name = m->volume->Name();
  constexpr std::u16string_view kDevice = u"\\Device\\";
  if (name.size() <= kDevice.size() || !EqualsIgnoreCase(name.substr(0, kDevice.size()), kDevice)) {
    m->volume->Dereference();
    return;
  }
  m->link = std::u16string(link);
  m->deviceName = name;
  m->deviceFile = s.runDir + "/devices/" + Utf16ToUtf8(name.substr(kDevice.size()));
  if (NT_SUCCESS(IoCreateDevice(s.driver, sizeof(Mount*), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, false,
                                &m->filter))) {
    *static_cast<Mount**>(m->filter->DeviceExtension) = m.get();
    m->filter->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  {
    std::lock_guard guard(m->lock);
    if (inClientRequest) {
      m->mountDeferred = true;
      deferredMounts.push_back(m.get());
    } else {
      MountFileSystem(*m);
    }
  }
  if (m->filter) m->lower = IoAttachDeviceToDeviceStack(m->filter, m->volume);
  std::lock_guard guard(s.lock);
  s.mounts.push_back(std::move(m));
}

void LinkDeleted(DriveState& s, std::u16string_view link) {
  std::unique_ptr<Mount> m;
  {
    std::lock_guard guard(s.lock);
    const auto it = std::find_if(s.mounts.begin(), s.mounts.end(),
                                 [&](const std::unique_ptr<Mount>& x) { return EqualsIgnoreCase(x->link, link); });
    if (it == s.mounts.end()) return;
    m = std::move(*it);
    s.mounts.erase(it);
  }
  if (m->filter) {
    // Our device is the top of the stack unless something was stacked on it later.
    DEVICE_OBJECT* below = m->filter->lowerDevice;
    if (below && below->AttachedDevice == m->filter) IoDetachDevice(below);
  }
  {
    std::lock_guard guard(m->lock);
    m->mountDeferred = false;
    UnmountFileSystem(*m, false);
    m->locker = nullptr;
    rmdir(m->mountDir.c_str());
    unlink((m->mountDir + ".fs").c_str());
  }
  SetVpbLocked(*m, false);
  std::lock_guard guard(s.lock);
  s.retired.push_back(std::move(m));
}

void OnLink(std::u16string_view link, std::u16string_view target, bool created, void* context) {
  DriveState& s = *static_cast<DriveState*>(context);
  if (created) LinkCreated(s, link, target);
  else LinkDeleted(s, link);
}

}  // namespace

bool DriveMountsStart(const std::string& runDir, std::string* error) {
  DriveState& s = State();
  s.runDir = runDir;
  const NTSTATUS status = IoCreateDriver(u"QvFileSystems", FilterEntry, nullptr, &s.driver);
  if (!NT_SUCCESS(status)) {
    *error = "cannot create the file-system driver";
    return false;
  }
  ObSetLinkObserver(OnLink, &s);
  return true;
}

void DriveMountsStop() {
  DriveState& s = State();
  ObSetLinkObserver(nullptr, nullptr);
  std::vector<std::u16string> links;
  {
    std::lock_guard guard(s.lock);
    for (const auto& m : s.mounts) links.push_back(m->link);
  }
  for (const std::u16string& link : links) LinkDeleted(s, link);
}

DriveMountsClientRequest::DriveMountsClientRequest() : outermost_(!inClientRequest) { inClientRequest = true; }

DriveMountsClientRequest::~DriveMountsClientRequest() {
  if (!outermost_) return;
  inClientRequest = false;
  // Links deleted since are retired, not freed, and no longer deferred.
  const std::vector<Mount*> mounts = std::move(deferredMounts);
  deferredMounts.clear();
  for (Mount* m : mounts) {
    std::lock_guard guard(m->lock);
    MountIfDeferred(*m);
  }
}

bool DriveMountsIsDriverProcess(int pid) {
  // blkid is the host's own probe for a new drive's label.
  static const std::set<std::string> drivers = {"ntfs-3g", "lowntfs-3g", "mount.exfat-fuse", "exfat-fuse", "fusefat",
                                               "losetup", "blkid"};
  struct stat st;
  const std::string base = "/proc/" + std::to_string(pid);
  if (stat(base.c_str(), &st) != 0 || st.st_uid != 0) return false;
  return drivers.count(Basename(ReadLink(base + "/exe"))) > 0;
}

void EndFinishedLogonSessions() {
  std::set<std::uint64_t> alive;
  for (const int pid : AllProcesses()) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) continue;
    alive.insert(LogonIdOf(pid, st.st_uid));
  }
  for (const LUID& id : SeActiveLogonSessions()) {
    if (id.Value() == SYSTEM_LUID || alive.count(id.Value())) continue;
    SeLogonSessionEnded(id);
  }
}
