/*
 * Backs FormatStorage with a POSIX file descriptor. Open creates or opens the path and, for a
 * regular file, sets its length to the requested size. WriteInternal and ReadInternal move bytes
 * with pwrite and pread at absolute offsets bounded by that size. ZeroRange punches holes or falls
 * back to writing zeros through WriteInternal. Every transfer needs a successful Open first and is
 * refused with STATUS_INVALID_PARAMETER after Close.
 */
#include "engine/format/file_format_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Translates an errno value into the closest NTSTATUS; any errno not listed becomes
// STATUS_UNSUCCESSFUL.
NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EFBIG:
      return STATUS_DISK_FULL;
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EIO:
      return STATUS_IO_DEVICE_ERROR;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

constexpr std::size_t kZeroChunk = 1 << 20;

}  // namespace

FileFormatStorage::~FileFormatStorage() { Close(); }

NTSTATUS FileFormatStorage::Open(const char* path, std::uint64_t size, std::uint16_t sectorSize) {
  // A second Open on an open storage is refused, so Close must come first to reuse the object.
  if (!path || sectorSize == 0 || fd_ >= 0) return STATUS_INVALID_PARAMETER;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return StatusFromErrno(errno);
  struct stat info {};
  // Only a regular file is truncated or extended to size; a block device keeps its own length.
  // errno is saved before close because close may change it.
  if (::fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    const int error = errno;
    ::close(fd);
    return StatusFromErrno(error);
  }
  fd_ = fd;
  size_ = size;
  sectorSize_ = sectorSize;
  return STATUS_SUCCESS;
}

void FileFormatStorage::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NTSTATUS FileFormatStorage::WriteInternal(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  if (fd_ < 0 || !buffer) return STATUS_INVALID_PARAMETER;
  // Written so that offset + length is never computed and cannot overflow: with size 100 and
  // offset 90, length 20 fails because 20 > 10.
  if (offset > size_ || length > size_ - offset) return STATUS_END_OF_FILE;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t done = 0; done < length;) {
    const ssize_t written = ::pwrite(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    // Interrupted calls are retried and short writes loop on the rest; a zero-byte write is
    // treated as a full disk so the loop cannot spin forever.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return StatusFromErrno(errno);
    if (written == 0) return STATUS_DISK_FULL;
    done += static_cast<std::uint32_t>(written);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FileFormatStorage::ReadInternal(std::uint64_t offset, void* buffer, std::uint32_t length,
                                         std::uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (fd_ < 0 || !buffer) return STATUS_INVALID_PARAMETER;
  // An offset at or past the end is an error, but a read crossing the end is clipped, so bytesRead
  // can be below the requested length.
  if (offset >= size_) return STATUS_END_OF_FILE;
  length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size_ - offset));
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return StatusFromErrno(errno);
    // End of file ends the read early with success; the caller sees the short count in bytesRead.
    if (got == 0) break;
    done += static_cast<std::uint32_t>(got);
  }
  if (bytesRead) *bytesRead = done;
  return STATUS_SUCCESS;
}

NTSTATUS FileFormatStorage::ZeroRange(std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) return STATUS_INVALID_PARAMETER;
  if (offset > size_ || length > size_ - offset) return STATUS_END_OF_FILE;
  if (length == 0) return STATUS_SUCCESS;
  // KEEP_SIZE leaves the file length unchanged while freeing the blocks. When punching fails,
  // zeros are written in pieces of at most 1 MiB.
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    return STATUS_SUCCESS;
  }
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeroChunk)));
  for (std::uint64_t done = 0; done < length;) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, zeros.size()));
    const NTSTATUS status = WriteInternal(offset + done, zeros.data(), piece);
    if (!NT_SUCCESS(status)) return status;
    done += piece;
  }
  return STATUS_SUCCESS;
}
