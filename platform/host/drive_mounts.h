// Real file systems behind drive letters. When a letter link to a disk-type device
// appears ("\??\X:", or a logon session's "\Sessions\0\DosDevices\HHHHHHHH-LLLLLLLL\X:"),
// the boot sector is read through the device, the file system recognised, and the
// matching driver mounts a loop device over the device file <run>/devices/<name> at
// <run>/drives/X (or <run>/sessions/HHHHHHHH-LLLLLLLL/X, owned by that session's user,
// mode 0700). Deleting the link unmounts it. Every letter has its folder, and beside it
// "X.fs" holding the name of its file system ("RAW" for a volume without a mount) and, on
// a second line, its label.
//
// While mounted, a device of the host's own sits on top of the volume's stack, as a
// mounted file system's volume device would: it answers FSCTL_LOCK_VOLUME (only while no
// file is open on the mount), FSCTL_UNLOCK_VOLUME, FSCTL_DISMOUNT_VOLUME (a dismount
// without the lock detaches lazily), FSCTL_SET_COMPRESSION on an NTFS directory,
// FileFsSizeInformation from statvfs, flushes (the driver writes everything it holds),
// and folder creation below the device name as mkdir on the mount; the rest passes down.
//
// Drivers: the running kernel's own (vfat, exfat, ntfs3) where /proc/filesystems lists
// it; else ntfs-3g, exfat-fuse and fusefat. Each works on a loop device with direct I/O
// over the device file, whose page cache serves the drivers' small reads and gathers
// their writes; flushes and unmounts write that cache through. The FUSE drivers run as
// root, since they mount with /dev/fuse themselves, but keep only the capabilities that
// needs (CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH, CAP_SETGID) and cannot gain others. Their
// opens of device files (and the loop device's) are the system's own (kernel mode), as a
// file system's opens of its volume are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class FileSystemKind { Raw, Fat, Fat32, ExFat, Ntfs };

// Recognises the file system from the first sector (at least 512 bytes).
FileSystemKind RecogniseFileSystem(const std::uint8_t* sector, std::size_t size);
// The name a drive root reports: "FAT", "FAT32", "exFAT", "NTFS" or "RAW".
const char* FileSystemName(FileSystemKind kind);

// Starts watching the letter links; mounts go below runDir.
bool DriveMountsStart(const std::string& runDir, std::string* error);
// Unmounts every drive.
void DriveMountsStop();

// A client's request running on this thread. The drives of letter links made while it
// runs are mounted when it ends, if their link is still there, or as soon as a request to
// the volume asks the file system. So a request that makes a letter and takes it back, as
// a session-only letter's check of the global name does, never mounts the volume under
// that name, where every user could open it.
class DriveMountsClientRequest {
 public:
  DriveMountsClientRequest();
  ~DriveMountsClientRequest();
  DriveMountsClientRequest(const DriveMountsClientRequest&) = delete;
  DriveMountsClientRequest& operator=(const DriveMountsClientRequest&) = delete;

 private:
  bool outermost_;
};

// Whether a device file open by this process is the system's own (a driver we started).
bool DriveMountsIsDriverProcess(int pid);

// The logon-session watch: every period the host ends the logon sessions that have no
// process left (SeLogonSessionEnded).
void EndFinishedLogonSessions();
