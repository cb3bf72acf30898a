// 3.12 or later: the loop below takes the configuration object of those versions. Read
// through an older version, fuse_loop_mt takes it for the old two-field structure (a cloned
// descriptor and no idle threads) and starts a thread for every request.
#define FUSE_USE_VERSION 314
#include "platform/host/device_files.h"

#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host/drive_mounts.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/le.h"

namespace {

constexpr unsigned kLoopThreads = 16;
// The largest request. A 1 MiB direct transfer becomes two, served on two cores at once,
// and a loop device's large transfers stay few.
constexpr unsigned kTransferBytes = 512u << 10;
constexpr useconds_t kSaveRetryMicroseconds = 2000;

// An open device file: the device open and the process it was made for.
struct OpenDevice {
  FILE_OBJECT* file = nullptr;
  EPROCESS* process = nullptr;
  bool forDriver = false;  // opened for a file-system driver behind a drive letter
};

DeviceFiles* Self() { return static_cast<DeviceFiles*>(fuse_get_context()->private_data); }

// The disk-type device named by a file of the folder ("/00000003" is \Device\00000003).
DEVICE_OBJECT* DiskDevice(const char* path) {
  if (path[0] != '/' || !path[1] || std::strchr(path + 1, '/')) return nullptr;
  KObject* object = nullptr;
  if (!NT_SUCCESS(ObLookupObject(u"\\Device\\" + Utf8ToUtf16(path + 1), &object))) return nullptr;
  if (object->Type() != ObjectType::Device || static_cast<DEVICE_OBJECT*>(object)->DeviceType != FILE_DEVICE_DISK) {
    object->Dereference();
    return nullptr;
  }
  return static_cast<DEVICE_OBJECT*>(object);
}

int ErrnoOf(NTSTATUS status) {
  switch (status) {
    case STATUS_ACCESS_DENIED: return EACCES;
    case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DELETE_PENDING: return ENOENT;
    case STATUS_INVALID_PARAMETER: return EINVAL;
    case STATUS_INSUFFICIENT_RESOURCES: return ENOMEM;
    case STATUS_FILE_LOCK_CONFLICT:
    case STATUS_SHARING_VIOLATION: return EBUSY;
    case STATUS_DEVICE_NOT_READY: return EAGAIN;
    default: return EIO;
  }
}

std::uint64_t DeviceLength(DEVICE_OBJECT* device) {
  std::uint8_t length[GET_LENGTH_INFORMATION_SIZE] = {};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_LENGTH_INFO, top, nullptr, 0, length, sizeof length, false,
                                           &event, &ioStatus);
  std::uint64_t bytes = 0;
  if (irp && NT_SUCCESS(IoCallDriverAndWait(top, irp, &event, &ioStatus))) bytes = le::Get64(length);
  top->Dereference();
  return bytes;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  DEVICE_OBJECT* device = DiskDevice(path);
  if (!device) return -ENOENT;
  st->st_mode = S_IFREG | 0666;  // who may open it is the device's own decision
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(DeviceLength(device));
  st->st_blksize = device->SectorSize ? device->SectorSize : 512;
  device->Dereference();
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  std::u16string names;
  if (!NT_SUCCESS(ObListDirectory(u"\\Device", &names))) return 0;
  std::size_t start = 0;
  while (start < names.size()) {
    const std::size_t end = names.find(u'\0', start);
    const std::string name = Utf16ToUtf8(std::u16string_view(names).substr(start, end - start));
    start = end + 1;
    DEVICE_OBJECT* device = DiskDevice(("/" + name).c_str());
    if (!device) continue;
    device->Dereference();
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  DEVICE_OBJECT* device = DiskDevice(path);
  if (!device) return -ENOENT;
  const std::u16string name = device->Name();
  device->Dereference();
  const fuse_context* caller = fuse_get_context();
  TOKEN* token = MakeClientToken(caller->pid, caller->uid, caller->gid, Self()->Policy());
  ACCESS_MASK access = SYNCHRONIZE;
  const int mode = fi->flags & O_ACCMODE;
  if (mode == O_RDONLY || mode == O_RDWR) access |= GENERIC_READ;
  if (mode == O_WRONLY || mode == O_RDWR) access |= GENERIC_WRITE;
  auto* open = new OpenDevice;
  open->process = PsCreateClientProcess(static_cast<std::uint32_t>(caller->pid), token);
  PsSetCurrentThreadClient(open->process, nullptr);
  // The file-system drivers behind drive letters open their volumes as the system does.
  open->forDriver = DriveMountsIsDriverProcess(caller->pid);
  const KPROCESSOR_MODE requestor = open->forDriver ? KernelMode : UserMode;
  const NTSTATUS status = IoOpenDevice(name, access, requestor, token, &open->file);
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  token->Dereference();
  if (!NT_SUCCESS(status)) {
    open->process->Dereference();
    delete open;
    return -ErrnoOf(status);
  }
  fi->fh = reinterpret_cast<std::uint64_t>(open);
  // Every transfer reaches the device, with no page cache in between. An O_DIRECT open
  // already bypasses the cache, and left to the kernel's own direct-I/O path its large
  // transfers are split into requests that the workers serve in parallel.
  fi->direct_io = (fi->flags & O_DIRECT) ? 0 : 1;
  fi->keep_cache = 0;
  return 0;
}

NTSTATUS TransferOnce(OpenDevice* open, std::uint8_t major, char* buffer, size_t size, off_t offset,
                      std::uint64_t* transferred) {
  DEVICE_OBJECT* device = open->file->DeviceObject;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(major, device, buffer, static_cast<std::uint32_t>(size), offset, &event,
                                          &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  IoGetNextIrpStackLocation(irp)->FileObject = open->file;
  PsSetCurrentThreadClient(open->process, nullptr);
  const NTSTATUS status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  *transferred = ioStatus.Information;
  return status;
}

int Transfer(std::uint8_t major, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  auto* open = reinterpret_cast<OpenDevice*>(fi->fh);
  std::uint64_t transferred = 0;
  NTSTATUS status = TransferOnce(open, major, buffer, size, offset, &transferred);
  // A save refuses the volume's reads and writes while it runs. A driver's transfer comes
  // from its block device's cache, whose write-back would drop the data on an error: it
  // waits for the save to end instead.
  while (status == STATUS_FILE_LOCK_CONFLICT && open->forDriver) {
    usleep(kSaveRetryMicroseconds);
    status = TransferOnce(open, major, buffer, size, offset, &transferred);
  }
  if (status == STATUS_END_OF_FILE) return 0;
  if (!NT_SUCCESS(status)) return -ErrnoOf(status);
  return static_cast<int>(transferred);
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Transfer(IRP_MJ_READ, buffer, size, offset, fi);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Transfer(IRP_MJ_WRITE, const_cast<char*>(buffer), size, offset, fi);
}

int Release(const char*, fuse_file_info* fi) {
  auto* open = reinterpret_cast<OpenDevice*>(fi->fh);
  PsSetCurrentThreadClient(open->process, nullptr);
  IoCloseDevice(open->file);
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  open->process->Dereference();
  delete open;
  return 0;
}

// A device has the size it has: truncation (as an O_TRUNC open asks) leaves it alone.
int Truncate(const char* path, off_t, fuse_file_info*) {
  DEVICE_OBJECT* device = DiskDevice(path);
  if (!device) return -ENOENT;
  device->Dereference();
  return 0;
}

int Flush(const char*, fuse_file_info*) { return 0; }
int Fsync(const char*, int, fuse_file_info*) { return 0; }

void* Init(fuse_conn_info* connection, fuse_config* config) {
  connection->max_write = kTransferBytes;
  connection->max_read = kTransferBytes;
  connection->max_readahead = kTransferBytes;
  // A device's size is fixed: reads through an O_DIRECT open need no fresh attributes first.
  connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  connection->want |= FUSE_CAP_ASYNC_DIO;
  config->kernel_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.release = Release;
  ops.truncate = Truncate;
  ops.flush = Flush;
  ops.fsync = Fsync;
  ops.init = Init;
  return ops;
}

}  // namespace

DeviceFiles::DeviceFiles(std::string mountPoint, ClientIdentityPolicy policy)
    : mountPoint_(std::move(mountPoint)), policy_(std::move(policy)) {}

DeviceFiles::~DeviceFiles() { Stop(); }

bool DeviceFiles::Start(std::string* error) {
  const std::string options =
      "allow_other,max_read=" + std::to_string(kTransferBytes) + ",fsname=quorvantine,subtype=devices";
  const char* argv[] = {"drvhost", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  static const fuse_operations ops = Operations();
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_) {
    *error = "fuse_new failed";
    return false;
  }
  if (fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    *error = "cannot mount the device folder at " + mountPoint_;
    return false;
  }
  loop_ = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Workers stay once started: making one costs more than a small request.
    fuse_loop_cfg_set_max_threads(config, kLoopThreads);
    fuse_loop_cfg_set_idle_threads(config, kLoopThreads);
    fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
  });
  return true;
}

void DeviceFiles::Stop() {
  if (!fuse_) return;
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}
