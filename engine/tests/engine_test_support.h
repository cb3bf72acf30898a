// Helpers for tests that drive the engine in-process: start and stop it inside a driver
// object, send control requests with a buffer the test owns, build request records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/control.h"
#include "platform/kernel/le.h"
#include "engine/protocol.h"
#include "engine/volume.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/ps.h"
#include "tests/support/drive_wait.h"

namespace enginetest {

// Copies the first four bytes of text into a pool tag in host byte order, so text must hold at
// least four characters. Shorter tags are padded with spaces, as in "Xsu ". On a little-endian
// host, "Xsto" becomes 'X' | 's' << 8 | 't' << 16 | 'o' << 24.
inline std::uint32_t Tag(const char* text) {
  std::uint32_t value = 0;
  std::memcpy(&value, text, 4);
  return value;
}

// True once every volume is destroyed. The background thread takes a volume out of the
// table before it releases the volume's store, and with it the image file.
inline bool EveryVolumeDestroyed() { return VolumeCount() == 0 && PoolLiveBlocks(Tag("Xsto")) == 0; }

// The final status and the Information value from the status block, which for these requests is
// the count of bytes the engine reports returning.
struct Reply {
  NTSTATUS status;
  std::uint64_t information;
};

// Sends a device-control request to the control device with `buffer` as the system
// buffer (null when noBuffer), so the test sees every byte the engine leaves there.
inline Reply Send(std::uint32_t code, std::vector<std::uint8_t>& buffer, std::uint32_t inputLength,
                  std::uint32_t outputLength, bool noBuffer = false) {
  // The one vector serves as both input and output, so it is grown to the larger of the two
  // lengths and the engine's reply overwrites the input in place.
  if (buffer.size() < std::max(inputLength, outputLength)) buffer.resize(std::max(inputLength, outputLength));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  // No buffers are passed to the builder. Both lengths and the system buffer are set by hand on
  // the next stack location, so the request carries exactly the lengths the test chose, even ones
  // that do not match the buffer.
  IRP* irp = IoBuildDeviceIoControlRequest(code, EngineControlDevice(), nullptr, 0, nullptr, 0, false, &event, &ioStatus);
  EXPECT_NE(irp, nullptr);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  // An empty vector is also sent as a null buffer, because data() of an empty vector need not be
  // null.
  irp->AssociatedIrp.SystemBuffer = (noBuffer || buffer.empty()) ? nullptr : buffer.data();
  // Waits on the event, so the reply is complete when this returns; the returned status is
  // expected to equal the one in the status block.
  const NTSTATUS status = IoCallDriverAndWait(EngineControlDevice(), irp, &event, &ioStatus);
  EXPECT_EQ(status, ioStatus.Status);
  return {status, ioStatus.Information};
}

// The defaults describe a 1 << 20 = 1048576-byte memory volume with algorithm 1 and no label,
// password or image path.
struct MemoryVolumeShape {
  std::uint64_t size = 1 << 20;
  std::uint32_t mountFlags = VV_MOUNT_MEMORY;
  std::uint32_t algorithm = 1;
  std::uint32_t fileSystemType = 0;
  std::uint32_t formatFlags = 0;
  std::vector<std::uint8_t> label;
  std::vector<std::uint8_t> password;
  std::vector<std::uint8_t> path;
};

// Lays out the input in little-endian: algorithm at 0, size at 4, mount flags at 12, file system
// type at 20, format flags at 24, and the byte lengths of label, password and path at 28, 30 and
// 32, each cut to 16 bits. The fixed part is trimmed to 34 bytes and the variable parts follow in
// the order path, password, label. For example, a label of four bytes with nothing else gives 34 +
// 4 + 2 = 40 bytes.
inline std::vector<std::uint8_t> MemoryVolumeInput(const MemoryVolumeShape& s) {
  std::vector<std::uint8_t> in(VV_CREATE_MEMORY_VOLUME_INPUT_SIZE);
  le::Put32(in.data(), s.algorithm);
  le::Put64(in.data() + 4, s.size);
  le::Put32(in.data() + 12, s.mountFlags);
  le::Put32(in.data() + 20, s.fileSystemType);
  le::Put32(in.data() + 24, s.formatFlags);
  le::Put16(in.data() + 28, static_cast<std::uint16_t>(s.label.size()));
  le::Put16(in.data() + 30, static_cast<std::uint16_t>(s.password.size()));
  le::Put16(in.data() + 32, static_cast<std::uint16_t>(s.path.size()));
  in.resize(34);
  in.insert(in.end(), s.path.begin(), s.path.end());
  in.insert(in.end(), s.password.begin(), s.password.end());
  in.insert(in.end(), s.label.begin(), s.label.end());
  in.resize(in.size() + 2);  // the client's two trailing bytes
  return in;
}

// Decoded from the 16 bytes the engine writes back: the mount status at 0, the volume handle at 4
// and the image result at 12.
struct MountInformation {
  NTSTATUS status;
  std::uint64_t handle;
  std::uint32_t result;
};

// Only the request itself must succeed here with 16 bytes returned. The mount's own outcome is in
// the returned status and result, which the caller checks.
inline MountInformation CreateMemoryVolume(const MemoryVolumeShape& shape) {
  std::vector<std::uint8_t> buffer = MemoryVolumeInput(shape);
  const Reply reply = Send(IOCTL_ENGINE_CREATE_MEMORY_VOLUME, buffer, static_cast<std::uint32_t>(buffer.size()), 16);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 16u);
  return {static_cast<NTSTATUS>(le::Get32(buffer.data())), le::Get64(buffer.data() + 4), le::Get32(buffer.data() + 12)};
}

// extraFlags are ORed onto VV_MOUNT_MEMORY rather than replacing it, so the volume made here is a
// memory volume.
inline std::uint64_t CreateVolume(std::uint64_t size = 1 << 20, std::uint32_t extraFlags = 0) {
  MemoryVolumeShape shape;
  shape.size = size;
  shape.mountFlags |= extraFlags;
  const MountInformation info = CreateMemoryVolume(shape);
  EXPECT_EQ(info.status, STATUS_SUCCESS);
  EXPECT_EQ(info.result, IMAGE_RESULT_OK);
  EXPECT_NE(info.handle, 0u);
  return info.handle;
}

// length sets the size of the whole buffer, so the same vector can take the reply. It must be at
// least 8 to hold the handle.
inline std::vector<std::uint8_t> HandleInput(std::uint64_t handle, std::uint32_t length = 8) {
  std::vector<std::uint8_t> in(length);
  le::Put64(in.data(), handle);
  return in;
}

// Byte 8 carries the force flag and byte 9 the wipe flag, each 0 or 1. No output is asked for.
inline NTSTATUS Unmount(std::uint64_t handle, bool force, bool wipe) {
  std::vector<std::uint8_t> in = HandleInput(handle, VV_UNMOUNT_INPUT_SIZE);
  in[8] = force;
  in[9] = wipe;
  return Send(IOCTL_ENGINE_UNMOUNT, in, VV_UNMOUNT_INPUT_SIZE, 0).status;
}

// Only the first 8 bytes, the handle, are input. The whole reply-sized buffer is copied to reply
// unless reply is null.
inline NTSTATUS Query(std::uint64_t handle, std::vector<std::uint8_t>* reply) {
  std::vector<std::uint8_t> buffer = HandleInput(handle, VV_VOLUME_QUERY_REPLY_SIZE);
  const Reply r = Send(IOCTL_ENGINE_QUERY_VOLUME, buffer, 8, VV_VOLUME_QUERY_REPLY_SIZE);
  if (reply) *reply = buffer;
  return r.status;
}

// Events reach a registered thread as user-mode calls carrying code and handle.
class EventSink {
 public:
  // Creates a client process (id 4242) acting for user and group 1000, along with one of its
  // threads, and opens a handle to that thread. Register sends this handle to the engine.
  EventSink() {
    token_ = SeCreateUserToken(1000, 1000, {}, false, 0x4242, 1);
    process_ = PsCreateClientProcess(4242, token_);
    thread_ = PsCreateClientThread(process_);
    // Each user APC delivered to the thread is recorded as a pair: a code taken from argument1 and
    // a handle taken from the context. The lock guards the list against a concurrent read through
    // Events.
    thread_->userApcSink = [this](const UserApc& apc) {
      std::lock_guard guard(lock_);
      events_.push_back({static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(apc.argument1)),
                         reinterpret_cast<std::uintptr_t>(apc.context)});
      return true;
    };
    EXPECT_EQ(ObOpenObjectByPointer(thread_, &handle_), STATUS_SUCCESS);
  }
  // Releases in the reverse order of creation: first the handle, then the thread, the process and
  // the token.
  ~EventSink() {
    ZwClose(handle_);
    thread_->Dereference();
    process_->Dereference();
    token_->Dereference();
  }
  // The 16-byte input holds the thread handle at offset 0 and the user routine address at offset
  // 8.
  NTSTATUS Register(std::uint64_t routine) {
    std::vector<std::uint8_t> in(16);
    le::Put64(in.data(), reinterpret_cast<std::uintptr_t>(handle_));
    le::Put64(in.data() + 8, routine);
    return Send(IOCTL_ENGINE_REGISTER_NOTIFY, in, 16, 0).status;
  }
  // Returns a copy taken under the lock, so the caller can look at it while more events arrive.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> Events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  ETHREAD* thread() const { return thread_; }

 private:
  TOKEN* token_;
  EPROCESS* process_;
  ETHREAD* thread_;
  HANDLE handle_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> events_;
};

// The engine inside a driver object, unloaded at the end with every volume gone and no
// pool block of the engine left.
class EngineFixture : public ::testing::Test {
 protected:
  // The driver is created with a null registry path.
  void SetUp() override { ASSERT_EQ(IoCreateDriver(u"morve", EngineEntry, nullptr, &driver_), STATUS_SUCCESS); }
  // Waits until destruction in the background has emptied the volume table and freed every store.
  // Only then does it unload the driver and check that no pool block is left under any of the
  // engine's tags, naming the tag on failure.
  void TearDown() override {
    EXPECT_TRUE(Eventually(EveryVolumeDestroyed));
    IoUnloadDriver(driver_);
    for (const char* tag : {"Xvol", "Xvte", "Xreg", "Xsto", "Xpgs", "Xseg", "Xhdr", "Xmap", "Xwin", "Xtmp", "Xctx",
                            "Xctl", "Xlel", "Xlhd", "Xsu ", "Xsa "}) {
      EXPECT_EQ(PoolLiveBlocks(Tag(tag)), 0) << tag;
    }
  }
  DRIVER_OBJECT* driver_ = nullptr;
};

}  // namespace enginetest
