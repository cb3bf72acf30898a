// Requests on bare volume devices, sent as the I/O manager sends them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engine_test_support.h"
#include "engine/volume_device.h"
#include "kernel-support/ks_queue.h"
#include "platform/kernel/file.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/mountmgr.h"

namespace {

using namespace enginetest;

// Default volume size, one mebibyte. The end-of-store transfer cases are built around it, and the
// cancel race checks it as the served length reply.
constexpr std::uint64_t kSize = 1 << 20;
// Fill byte for output buffers before a request is sent. Any byte still holding it afterwards was
// not written by the driver.
constexpr std::uint8_t kUntouched = 0xEE;

// The status and Information a device control completed with, together with the whole output
// buffer as it stood afterwards.
struct DeviceReply {
  NTSTATUS status;
  std::uint64_t information;
  std::vector<std::uint8_t> output;  // bytes not returned stay kUntouched
};

// Builds a device control IRP the way the I/O manager would, sends it and waits for it to finish.
// Empty input or output is passed as a null pointer with length zero, as the request would carry
// it, rather than as the data pointer of an empty vector. The output starts filled with kUntouched
// so callers can see how far the driver wrote.
DeviceReply Control(DEVICE_OBJECT* device, std::uint32_t code, const std::vector<std::uint8_t>& input,
                    std::uint32_t outputLength, KPROCESSOR_MODE mode = KernelMode) {
  DeviceReply reply{STATUS_SUCCESS, 0, std::vector<std::uint8_t>(outputLength, kUntouched)};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildDeviceIoControlRequest(code, device, input.empty() ? nullptr : input.data(),
                                           static_cast<std::uint32_t>(input.size()),
                                           reply.output.empty() ? nullptr : reply.output.data(), outputLength, false,
                                           &event, &ioStatus);
  // Set after building, so the verify-flag test can present the same request as coming from user
  // mode; the default stays KernelMode.
  irp->RequestorMode = mode;
  reply.status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
  reply.information = ioStatus.Information;
  return reply;
}

// Returns true for an empty range, so a reply that filled its whole buffer passes the check.
bool Untouched(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t byte : bytes) {
    if (byte != kUntouched) return false;
  }
  return true;
}

// Sends a request built by IoBuildSynchronousFsdRequest after `prepare` had its say.
template <typename Prepare>
Reply SendFsd(DEVICE_OBJECT* device, std::uint8_t major, void* buffer, std::uint32_t length, std::int64_t offset,
              Prepare prepare) {
  // The request is synchronous: the event and status block live on this frame, and
  // IoCallDriverAndWait returns only after completion.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, offset, &event, &ioStatus);
  // User mode by default; `prepare` may override it, as SendCreate and SendPagingNotification do.
  irp->RequestorMode = UserMode;
  // `prepare` edits the next stack location, which is the one the driver sees as current once the
  // call advances the stack.
  prepare(irp, IoGetNextIrpStackLocation(irp));
  const NTSTATUS status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
  // The returned status and the status block must agree, or the driver completed the request
  // inconsistently.
  EXPECT_EQ(status, ioStatus.Status);
  return {ioStatus.Status, ioStatus.Information};
}

// A plain read or write with the IRP left exactly as built.
Reply Transfer(DEVICE_OBJECT* device, std::uint8_t major, void* buffer, std::uint32_t length, std::int64_t offset) {
  return SendFsd(device, major, buffer, length, offset, [](IRP*, IO_STACK_LOCATION*) {});
}

// A request with no buffer at offset zero, used for close, cleanup, shutdown and flush.
Reply Send(DEVICE_OBJECT* device, std::uint8_t major) { return Transfer(device, major, nullptr, 0, 0); }

// The security context lives on this frame; that is enough because SendFsd waits for completion
// before returning. Desired access is FILE_GENERIC_READ, and the token is the caller's, null for
// kernel mode.
Reply SendCreate(DEVICE_OBJECT* device, KPROCESSOR_MODE mode, TOKEN* token) {
  IO_SECURITY_CONTEXT security{FILE_GENERIC_READ, token};
  return SendFsd(device, IRP_MJ_CREATE, nullptr, 0, 0, [&](IRP* irp, IO_STACK_LOCATION* next) {
    irp->RequestorMode = mode;
    next->Parameters.Create.SecurityContext = &security;
  });
}

// With the defaults this sends a paging-file usage notification: `added` true adds one, false
// removes one. `type` and `minor` let tests send other usage types or another minor function to
// see them refused.
Reply SendPagingNotification(DEVICE_OBJECT* device, bool added,
                             DEVICE_USAGE_NOTIFICATION_TYPE type = DeviceUsageTypePaging,
                             std::uint8_t minor = IRP_MN_DEVICE_USAGE_NOTIFICATION) {
  return SendFsd(device, IRP_MJ_PNP, nullptr, 0, 0, [&](IRP* irp, IO_STACK_LOCATION* next) {
    irp->RequestorMode = KernelMode;
    next->MinorFunction = minor;
    next->Parameters.UsageNotification.InPath = added;
    next->Parameters.UsageNotification.Type = type;
  });
}

// A read or write placed straight into the volume's request queue, as it would stand
// there had the dispatch queued it, and served by the worker.
Reply QueuedTransfer(VOLUME* volume, std::uint8_t major, void* buffer, std::uint32_t length, std::int64_t offset) {
  // The device pointer is loaded once so the IRP and its stack location name the same device.
  DEVICE_OBJECT* device = volume->device.load();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, offset, &event, &ioStatus);
  // Does by hand the stack advance that sending through the driver would perform. Without it the
  // worker would read an empty stack location instead of the read or write parameters.
  --irp->CurrentLocation;
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
  // The IRP goes straight into the queue, so the dispatch routine is never involved.
  EXPECT_EQ(KsIrpQueueInsert(volume->requestQueue, irp, device, nullptr, false), STATUS_SUCCESS);
  // Wakes the worker so it takes the request from the queue; the wait below then lasts until the
  // worker completes it.
  KeSetEvent(&volume->workEvent);
  KeWaitForSingleObject(&event, nullptr);
  return {ioStatus.Status, ioStatus.Information};
}

// A memory volume for one test, removed at its end.
class TestVolume {
 public:
  // `volume_` is null when creation or validation fails, which Made reports; every test asserts it
  // before using the volume.
  explicit TestVolume(std::uint32_t mountFlags = 0, std::uint64_t size = kSize)
      : handle_(CreateVolume(size, mountFlags)), volume_(VolumeValidate(VolumeUnmask(handle_))) {}
  ~TestVolume() {
    // If no volume was obtained there is nothing to release or unmount.
    if (!volume_) return;
    // Letters set by a test would hold the removal back until they are deleted.
    volume_->state.fetch_and(~VS_HAS_LETTER);
    // The pointer from VolumeValidate is released before the unmount, the same order the
    // forced-removal test follows by hand.
    VolumeRelease(volume_);
    EXPECT_EQ(Unmount(handle_, true, false), STATUS_SUCCESS);
  }
  // Not copyable, because each copy's destructor would release and unmount the same volume again.
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  bool Made() const { return volume_ != nullptr; }
  VOLUME* operator->() const { return volume_; }
  VOLUME* get() const { return volume_; }
  // Read from the atomic on each call rather than cached.
  DEVICE_OBJECT* device() const { return volume_->device.load(); }
  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
  VOLUME* volume_;
};

using VolumeDeviceTest = EngineFixture;

// ---- Device controls -------------------------------------------------------------------------------

TEST_F(VolumeDeviceTest, EveryDeviceControlWithASufficientAndAShortBuffer) {
  // Sends every supported device control twice and checks the status, the Information and that
  // nothing past the returned bytes was written.
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  // Byte length of the device name, two bytes per UTF-16 unit; the device-name cases add the
  // 2-byte length header to it.
  const std::uint32_t name = StringView(*volume->deviceName).size() * 2;
  // Verify input: 16 bytes with starting offset zero in the first eight and a length of 4096 at
  // offset 8. The good case therefore reports 4096 as Information while returning no output bytes.
  std::vector<std::uint8_t> verify(16);
  le::Put32(verify.data() + 8, 4096);
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t> oneByte(1);

  // One table row: the request, how much output room it gets, and the exact status and Information
  // expected.
  struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t output;
    NTSTATUS status;
    std::uint64_t information;
  };
  // Each code first with enough room, then with less (or, for requests that read their
  // input, too little input).
  const std::vector<std::pair<Case, Case>> table = {
      {{"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, none, 24, STATUS_SUCCESS, 24},
       {"geometry in 16", IOCTL_DISK_GET_DRIVE_GEOMETRY, none, 16, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"disk media types", IOCTL_DISK_GET_MEDIA_TYPES, none, 24, STATUS_SUCCESS, 24},
       {"disk media types in 23", IOCTL_DISK_GET_MEDIA_TYPES, none, 23, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"storage media types", IOCTL_STORAGE_GET_MEDIA_TYPES, none, 24, STATUS_SUCCESS, 24},
       {"storage media types in 0", IOCTL_STORAGE_GET_MEDIA_TYPES, none, 0, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"verify", IOCTL_DISK_VERIFY, verify, 0, STATUS_SUCCESS, 4096},
       {"verify with 15 bytes", IOCTL_DISK_VERIFY, std::vector<std::uint8_t>(15), 0, STATUS_INVALID_PARAMETER, 0}},
      {{"is writable", IOCTL_DISK_IS_WRITABLE, none, 8, STATUS_SUCCESS, 0},
       {"is writable in 0", IOCTL_DISK_IS_WRITABLE, none, 0, STATUS_SUCCESS, 0}},
      {{"partition info ex", IOCTL_DISK_GET_PARTITION_INFO_EX, none, 144, STATUS_SUCCESS, 144},
       {"partition info ex in 143", IOCTL_DISK_GET_PARTITION_INFO_EX, none, 143, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"partition info", IOCTL_DISK_GET_PARTITION_INFO, none, 32, STATUS_SUCCESS, 32},
       {"partition info in 31", IOCTL_DISK_GET_PARTITION_INFO, none, 31, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"drive layout", IOCTL_DISK_GET_DRIVE_LAYOUT, none, 40, STATUS_SUCCESS, 40},
       {"drive layout in 39", IOCTL_DISK_GET_DRIVE_LAYOUT, none, 39, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"length", IOCTL_DISK_GET_LENGTH_INFO, none, 8, STATUS_SUCCESS, 8},
       {"length in 7", IOCTL_DISK_GET_LENGTH_INFO, none, 7, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"disk check verify", IOCTL_DISK_CHECK_VERIFY, none, 4, STATUS_SUCCESS, 4},
       {"disk check verify in 3", IOCTL_DISK_CHECK_VERIFY, none, 3, STATUS_SUCCESS, 0}},
      {{"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, none, 8, STATUS_SUCCESS, 4},
       {"storage check verify in 0", IOCTL_STORAGE_CHECK_VERIFY, none, 0, STATUS_SUCCESS, 0}},
      {{"storage check verify 2", IOCTL_STORAGE_CHECK_VERIFY2, none, 4, STATUS_SUCCESS, 4},
       {"storage check verify 2 in 2", IOCTL_STORAGE_CHECK_VERIFY2, none, 2, STATUS_SUCCESS, 0}},
      {{"disk media removal", IOCTL_DISK_MEDIA_REMOVAL, oneByte, 8, STATUS_SUCCESS, 0},
       {"disk media removal in 0", IOCTL_DISK_MEDIA_REMOVAL, none, 0, STATUS_SUCCESS, 0}},
      {{"storage media removal", IOCTL_STORAGE_MEDIA_REMOVAL, oneByte, 8, STATUS_SUCCESS, 0},
       {"storage media removal in 0", IOCTL_STORAGE_MEDIA_REMOVAL, none, 0, STATUS_SUCCESS, 0}},
      {{"disk eject", IOCTL_DISK_EJECT_MEDIA, none, 8, STATUS_SUCCESS, 0},
       {"disk eject in 0", IOCTL_DISK_EJECT_MEDIA, none, 0, STATUS_SUCCESS, 0}},
      {{"storage eject", IOCTL_STORAGE_EJECT_MEDIA, none, 8, STATUS_SUCCESS, 0},
       {"storage eject in 0", IOCTL_STORAGE_EJECT_MEDIA, none, 0, STATUS_SUCCESS, 0}},
      {{"set partition info", IOCTL_DISK_SET_PARTITION_INFO, oneByte, 0, STATUS_SUCCESS, 0},
       {"set partition info without input", IOCTL_DISK_SET_PARTITION_INFO, none, 0, STATUS_INVALID_PARAMETER, 0}},
      {{"set verify flag", IOCTL_VOLUME_SET_VERIFY_FLAG, none, 0, STATUS_SUCCESS, 0},
       {"set verify flag in 0", IOCTL_VOLUME_SET_VERIFY_FLAG, none, 0, STATUS_SUCCESS, 0}},
      {{"clear verify flag", IOCTL_VOLUME_CLEAR_VERIFY_FLAG, none, 0, STATUS_SUCCESS, 0},
       {"clear verify flag in 0", IOCTL_VOLUME_CLEAR_VERIFY_FLAG, none, 0, STATUS_SUCCESS, 0}},
      {{"unique id", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, none, 66, STATUS_SUCCESS, 66},
       {"unique id in 65", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, none, 65, STATUS_BUFFER_OVERFLOW, 2}},
      {{"unique id in 2", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, none, 2, STATUS_BUFFER_OVERFLOW, 2},
       {"unique id in 1", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, none, 1, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"device name", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, none, name + 2, STATUS_SUCCESS, name + 2},
       {"device name one byte short", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, none, name + 1, STATUS_BUFFER_OVERFLOW, 2}},
      {{"device name in 2", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, none, 2, STATUS_BUFFER_OVERFLOW, 2},
       {"device name in 1", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, none, 1, STATUS_BUFFER_TOO_SMALL, 0}},
      {{"no suggested link name", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, none, 256, STATUS_OBJECT_NAME_NOT_FOUND, 0},
       {"no suggested link name in 0", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, none, 0,
        STATUS_OBJECT_NAME_NOT_FOUND, 0}},
      {{"stable guid", IOCTL_MOUNTDEV_QUERY_STABLE_GUID, none, 16, STATUS_NOT_SUPPORTED, 0},
       {"stable guid in 0", IOCTL_MOUNTDEV_QUERY_STABLE_GUID, none, 0, STATUS_NOT_SUPPORTED, 0}},
      {{"link created", IOCTL_MOUNTDEV_LINK_CREATED, oneByte, 8, STATUS_SUCCESS, 0},
       {"link created in 0", IOCTL_MOUNTDEV_LINK_CREATED, none, 0, STATUS_SUCCESS, 0}},
      {{"link deleted", IOCTL_MOUNTDEV_LINK_DELETED, oneByte, 8, STATUS_SUCCESS, 0},
       {"link deleted in 0", IOCTL_MOUNTDEV_LINK_DELETED, none, 0, STATUS_SUCCESS, 0}},
      {{"disk extents", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, none, 32, STATUS_SUCCESS, 32},
       {"disk extents in 31", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, none, 31, STATUS_INVALID_PARAMETER, 0}},
      {{"online", IOCTL_VOLUME_ONLINE, none, 8, STATUS_SUCCESS, 0},
       {"online in 0", IOCTL_VOLUME_ONLINE, none, 0, STATUS_SUCCESS, 0}},
      {{"unknown", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, none, 256, STATUS_INVALID_DEVICE_REQUEST, 0},
       {"unknown in 0", IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, none, 0, STATUS_INVALID_DEVICE_REQUEST, 0}},
  };
  // Each pair is sent in order, the sufficient case first. Some pairs, such as the 2-byte and
  // 1-byte name probes, are both short.
  for (const auto& [enough, less] : table) {
    for (const Case* c : {&enough, &less}) {
      const DeviceReply reply = Control(volume.device(), c->code, c->input, c->output);
      EXPECT_EQ(reply.status, c->status) << c->what;
      EXPECT_EQ(reply.information, c->information) << c->what;
      // Nothing beyond the reported length is written, and failures write nothing.
      const auto returned = std::min<std::uint64_t>(reply.information, c->output);
      EXPECT_TRUE(Untouched({reply.output.begin() + static_cast<std::ptrdiff_t>(returned), reply.output.end()}))
          << c->what;
    }
  }
}

TEST_F(VolumeDeviceTest, RepliesDescribeTheVolumeAsOnePartitionWithoutTable) {
  // A 64 MiB removable volume, so the geometry and lengths below have non-default values to
  // compare.
  TestVolume volume(VV_MOUNT_REMOVABLE, 64 << 20);
  ASSERT_TRUE(volume.Made());
  const std::vector<std::uint8_t> none;

  const DISK_GEOMETRY geometry = ReadDiskGeometry(Control(volume.device(), IOCTL_DISK_GET_DRIVE_GEOMETRY, none, 24).output.data());
  // Eight cylinders: 64 MiB is 67,108,864 bytes and one cylinder is 255 × 63 × 512 = 8,225,280
  // bytes, giving 8 when rounded down.
  EXPECT_EQ(geometry.Cylinders, 8);
  EXPECT_EQ(geometry.MediaType, RemovableMedia);
  EXPECT_EQ(geometry.TracksPerCylinder, 255u);
  EXPECT_EQ(geometry.SectorsPerTrack, 63u);
  EXPECT_EQ(geometry.BytesPerSector, 512u);

  EXPECT_EQ(le::Get64(Control(volume.device(), IOCTL_DISK_GET_LENGTH_INFO, none, 8).output.data()), 64u << 20);

  const PARTITION_INFORMATION_EX ex =
      ReadPartitionInformationEx(Control(volume.device(), IOCTL_DISK_GET_PARTITION_INFO_EX, none, 144).output.data());
  EXPECT_EQ(ex.PartitionStyle, PARTITION_STYLE_MBR);
  // The partition is reported as starting at 512 with the whole volume length, while the disk
  // extent below starts at 0.
  EXPECT_EQ(ex.StartingOffset, 512);
  EXPECT_EQ(ex.PartitionLength, 64 << 20);
  EXPECT_EQ(ex.PartitionNumber, 0xFFFFFFFFu);
  EXPECT_TRUE(ex.MbrRecognizedPartition);
  EXPECT_FALSE(ex.RewritePartition || ex.MbrBootIndicator);
  EXPECT_EQ(ex.MbrPartitionType, 0);
  EXPECT_EQ(ex.MbrHiddenSectors, 0u);

  const DeviceReply layout = Control(volume.device(), IOCTL_DISK_GET_DRIVE_LAYOUT, none, 40);
  // The layout header holds a partition count of one, then a signature of zero; the single entry
  // follows at offset 8.
  EXPECT_EQ(le::Get32(layout.output.data()), 1u);
  EXPECT_EQ(le::Get32(layout.output.data() + 4), 0u);
  const std::vector<std::uint8_t> info = Control(volume.device(), IOCTL_DISK_GET_PARTITION_INFO, none, 32).output;
  // The layout's entry must be byte-for-byte the same 32 bytes that the partition-info request
  // returns.
  EXPECT_TRUE(std::equal(info.begin(), info.end(), layout.output.begin() + 8)) << "the layout's one entry";
  const PARTITION_INFORMATION partition = ReadPartitionInformation(info.data());
  EXPECT_EQ(partition.StartingOffset, 512);
  EXPECT_EQ(partition.PartitionLength, 64 << 20);
  EXPECT_EQ(partition.PartitionNumber, 0xFFFFFFFFu);
  EXPECT_TRUE(partition.RecognizedPartition);
  EXPECT_FALSE(partition.RewritePartition || partition.BootIndicator);

  std::vector<DISK_EXTENT> extents;
  ASSERT_TRUE(ReadVolumeDiskExtents(Control(volume.device(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, none, 32).output.data(),
                                    32, &extents));
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].DiskNumber, 0xFFFFFFFFu);
  EXPECT_EQ(extents[0].StartingOffset, 0);
  EXPECT_EQ(extents[0].ExtentLength, 64 << 20);

  EXPECT_EQ(le::Get32(Control(volume.device(), IOCTL_DISK_CHECK_VERIFY, none, 4).output.data()), 0u);

  // A recognisable pattern so the reply can be compared byte for byte. The reply carries a 2-byte
  // length of 64, then the id.
  for (std::uint32_t i = 0; i < sizeof volume->uniqueId; ++i) volume->uniqueId[i] = static_cast<std::uint8_t>(i * 3);
  const DeviceReply id = Control(volume.device(), IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, none, 66);
  EXPECT_EQ(le::Get16(id.output.data()), 64);
  EXPECT_EQ(std::memcmp(id.output.data() + 2, volume->uniqueId, 64), 0);

  const std::u16string name(StringView(*volume->deviceName));
  // Exactly the header plus the name, the smallest buffer that succeeds.
  const DeviceReply reply = Control(volume.device(), IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, none, 2 + name.size() * 2);
  EXPECT_EQ(le::Get16(reply.output.data()), name.size() * 2);
  EXPECT_EQ(std::memcmp(reply.output.data() + 2, name.data(), name.size() * 2), 0);
}

TEST_F(VolumeDeviceTest, DeviceNameInTwoBytesGivesTheLengthForTheSecondCall) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  // Length in bytes, the value the 2-byte probe must report.
  const std::uint16_t length = volume->deviceName->Length;
  // The probe returns only the length header with an overflow status. The caller then sizes the
  // second call as 2 plus that length.
  const DeviceReply probe = Control(volume.device(), IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 2);
  EXPECT_EQ(probe.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(probe.information, 2u);
  ASSERT_EQ(le::Get16(probe.output.data()), length);
  const DeviceReply full = Control(volume.device(), IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 2u + length);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 2u + length);
}

TEST_F(VolumeDeviceTest, SuggestedLinkNameWithItsHeader) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  const std::u16string link = u"\\DosDevices\\R:";
  const auto bytes = static_cast<std::uint16_t>(link.size() * 2);
  // Gives the volume a suggested link name; with none set, the table test shows the query fails
  // with STATUS_OBJECT_NAME_NOT_FOUND.
  ASSERT_EQ(KsCreateString(&volume->suggestedLinkName, link.data(), bytes, bytes), STATUS_SUCCESS);
  // Layout of the reply: a one-byte flag at offset 0, the name length at offset 2 and the name
  // from offset 4.
  const DeviceReply full = Control(volume.device(), IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 4u + bytes);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 4u + bytes);
  EXPECT_EQ(full.output[0], 0) << "UseOnlyIfThereAreNoOtherLinks";
  EXPECT_EQ(le::Get16(full.output.data() + 2), bytes);
  EXPECT_EQ(std::memcmp(full.output.data() + 4, link.data(), bytes), 0);
  // One byte short of the name: only the 4-byte header is returned, with the needed length in it.
  // The rest of the buffer stays untouched.
  const DeviceReply header = Control(volume.device(), IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 4u + bytes - 1);
  EXPECT_EQ(header.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(header.information, 4u);
  EXPECT_EQ(le::Get16(header.output.data() + 2), bytes);
  EXPECT_TRUE(Untouched({header.output.begin() + 4, header.output.end()}));
  // Three bytes cannot hold even the header, so the request fails outright.
  EXPECT_EQ(Control(volume.device(), IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 3).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(VolumeDeviceTest, VerifyFlagChangesOnlyForKernelModeRequestors) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  // A user-mode attempt is refused and the flag stays as it was; each refusal is checked against
  // the device flags, not just its status.
  EXPECT_EQ(Control(volume.device(), IOCTL_VOLUME_SET_VERIFY_FLAG, {}, 0, UserMode).status, STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(volume.device()->Flags & DO_VERIFY_VOLUME, 0u);
  EXPECT_EQ(Control(volume.device(), IOCTL_VOLUME_SET_VERIFY_FLAG, {}, 0).status, STATUS_SUCCESS);
  EXPECT_NE(volume.device()->Flags & DO_VERIFY_VOLUME, 0u);
  EXPECT_EQ(Control(volume.device(), IOCTL_VOLUME_CLEAR_VERIFY_FLAG, {}, 0, UserMode).status,
            STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_NE(volume.device()->Flags & DO_VERIFY_VOLUME, 0u);
  EXPECT_EQ(Control(volume.device(), IOCTL_VOLUME_CLEAR_VERIFY_FLAG, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(volume.device()->Flags & DO_VERIFY_VOLUME, 0u);
}

TEST_F(VolumeDeviceTest, EjectMarksTheVolumeAndTellsRegisteredPrograms) {
  EventSink sink;
  // The sink is registered before the volume exists so the eject event cannot be missed.
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  {
    TestVolume volume;
    ASSERT_TRUE(volume.Made());
    EXPECT_EQ(Control(volume.device(), IOCTL_STORAGE_EJECT_MEDIA, {}, 0).status, STATUS_SUCCESS);
    EXPECT_NE(volume->state.load() & VS_EJECT_REQUESTED, 0u);
    // Eject only marks the volume; it stays mounted.
    EXPECT_NE(volume->state.load() & VS_MOUNTED, 0u) << "the engine leaves the removal to the program";
    const std::pair<std::uint32_t, std::uint64_t> eject{ENGINE_EVENT_EJECT, volume.handle()};
    // The event arrives asynchronously, so the sink is polled until the pair of event code and
    // volume handle shows up.
    EXPECT_TRUE(Eventually([&] {
      const auto events = sink.Events();
      return std::find(events.begin(), events.end(), eject) != events.end();
    }));
  }
  ASSERT_EQ(sink.Register(0), STATUS_SUCCESS);
}

// ---- Reads and writes ----------------------------------------------------------------------------------

TEST_F(VolumeDeviceTest, ReadsAndWritesGoToTheStoreAtOnce) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  std::vector<std::uint8_t> pattern(8192);
  // A pattern with no repeating run, so a misplaced or partial copy cannot match by chance.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + 1);
  Reply reply = Transfer(volume.device(), IRP_MJ_WRITE, pattern.data(), 8192, 4096);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 8192u);
  std::vector<std::uint8_t> stored(8192);
  std::uint32_t bytes = 0;
  // Reads the store directly rather than through the device, proving the write reached the store
  // before the request completed.
  ASSERT_EQ(StorageRead(volume->storage, stored.data(), 4096, 8192, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(stored, pattern);

  std::vector<std::uint8_t> back(8192);
  reply = Transfer(volume.device(), IRP_MJ_READ, back.data(), 8192, 4096);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 8192u);
  EXPECT_EQ(back, pattern);
  // A zero-length read succeeds even though it transfers nothing.
  EXPECT_EQ(Transfer(volume.device(), IRP_MJ_READ, back.data(), 0, 0).status, STATUS_SUCCESS);
}

// Every transfer that does not fit the store gets the store's answer, and no byte outside
// the store or the caller's buffer is touched (AddressSanitizer watches both).
TEST_F(VolumeDeviceTest, OversizedMisalignedAndOutOfRangeTransfers) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  // Big enough for the largest request, kSize + 4096, so only the store's bounds limit any
  // transfer.
  std::vector<std::uint8_t> buffer(kSize + 4096, 0x5A);
  struct Case {
    const char* what;
    std::uint8_t major;
    std::uint32_t length;
    std::int64_t offset;
    NTSTATUS status;
    std::uint64_t information;
  };
  // Reads past the end return what exists: at kSize − 1024 a 4096-byte read returns 1024. Writes
  // that do not fit entirely fail with nothing written. Misaligned transfers that fit succeed in
  // full.
  const Case cases[] = {
      {"read at the end", IRP_MJ_READ, 512, static_cast<std::int64_t>(kSize), STATUS_END_OF_FILE, 0},
      {"read beyond the end", IRP_MJ_READ, 512, static_cast<std::int64_t>(kSize) + 4096, STATUS_END_OF_FILE, 0},
      {"read across the end", IRP_MJ_READ, 4096, static_cast<std::int64_t>(kSize) - 1024, STATUS_SUCCESS, 1024},
      {"read larger than the store", IRP_MJ_READ, kSize + 4096, 0, STATUS_SUCCESS, kSize},
      {"read at a negative offset", IRP_MJ_READ, 512, -512, STATUS_END_OF_FILE, 0},
      {"misaligned read", IRP_MJ_READ, 100, 10, STATUS_SUCCESS, 100},
      {"write at the end", IRP_MJ_WRITE, 512, static_cast<std::int64_t>(kSize), STATUS_END_OF_FILE, 0},
      {"write across the end", IRP_MJ_WRITE, 4096, static_cast<std::int64_t>(kSize) - 1024, STATUS_END_OF_FILE, 0},
      {"write larger than the store", IRP_MJ_WRITE, kSize + 4096, 0, STATUS_END_OF_FILE, 0},
      {"write at a negative offset", IRP_MJ_WRITE, 512, -512, STATUS_END_OF_FILE, 0},
      {"misaligned write", IRP_MJ_WRITE, 100, 10, STATUS_SUCCESS, 100},
      {"misaligned write across sectors", IRP_MJ_WRITE, 1000, 1000, STATUS_SUCCESS, 1000},
      {"misaligned write at the last byte", IRP_MJ_WRITE, 1, static_cast<std::int64_t>(kSize) - 1, STATUS_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    // Refilled before every case, so any byte a write stores is 0x5A and reads cannot leave traces
    // for later writes.
    std::fill(buffer.begin(), buffer.end(), 0x5A);
    const Reply reply = Transfer(volume.device(), c.major, buffer.data(), c.length, c.offset);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.information, c.information) << c.what;
  }
  // The misaligned writes changed their bytes and nothing around them.
  std::vector<std::uint8_t> stored(kSize);
  std::uint32_t bytes = 0;
  ASSERT_EQ(StorageRead(volume->storage, stored.data(), 0, kSize, &bytes), STATUS_SUCCESS);
  for (std::uint64_t i = 0; i < kSize; ++i) {
    // Only the three misaligned writes may have changed the store: bytes 10–109, 1000–1999 and the
    // last byte. The writes that failed, including the oversized one from offset 0, must have left
    // zeros.
    const bool written = (i >= 10 && i < 110) || (i >= 1000 && i < 2000) || i == kSize - 1;
    ASSERT_EQ(stored[i], written ? 0x5A : 0) << "offset " << i;
  }

  // A request asking for more than its buffer describes is refused before any copy.
  std::vector<std::uint8_t> small(512);
  // The IRP still describes a 512-byte buffer, but the stack location claims 4096 bytes. The
  // driver must notice the mismatch and refuse.
  const Reply overrun = SendFsd(volume.device(), IRP_MJ_READ, small.data(), 512, 0,
                                [](IRP*, IO_STACK_LOCATION* next) { next->Parameters.Read.Length = 4096; });
  EXPECT_EQ(overrun.status, STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeDeviceTest, TransfersWithoutAStoreAreInvalid) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  StorageObject* storage = volume->storage;
  // The checks below use EXPECT, not ASSERT, so the store is always put back before TestVolume
  // tears the volume down.
  volume->storage = nullptr;
  std::vector<std::uint8_t> buffer(512);
  EXPECT_EQ(Transfer(volume.device(), IRP_MJ_READ, buffer.data(), 512, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Transfer(volume.device(), IRP_MJ_WRITE, buffer.data(), 512, 0).status, STATUS_INVALID_PARAMETER);
  // The length query fails with a device error, not the invalid-parameter status the transfers
  // get.
  EXPECT_EQ(Control(volume.device(), IOCTL_DISK_GET_LENGTH_INFO, {}, 8).status, STATUS_IO_DEVICE_ERROR);
  volume->storage = storage;
}

TEST_F(VolumeDeviceTest, RequestsFoundInTheQueueAreServedByTheWorker) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  std::vector<std::uint8_t> pattern(4096, 0x3C);
  // Both transfers are served by the worker from the queue, without going through the dispatch
  // routine.
  Reply reply = QueuedTransfer(volume.get(), IRP_MJ_WRITE, pattern.data(), 4096, 8192);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 4096u);
  std::vector<std::uint8_t> back(4096);
  reply = QueuedTransfer(volume.get(), IRP_MJ_READ, back.data(), 4096, 8192);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(back, pattern);
  // A queued read must deliver all it asked for.
  reply = QueuedTransfer(volume.get(), IRP_MJ_READ, back.data(), 4096, static_cast<std::int64_t>(kSize) - 512);
  EXPECT_EQ(reply.status, STATUS_DEVICE_DATA_ERROR);
  // Only reads and writes are served from the queue; a queued flush is refused.
  EXPECT_EQ(QueuedTransfer(volume.get(), IRP_MJ_FLUSH_BUFFERS, nullptr, 0, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(VolumeDeviceTest, ReadOnlyVolumeRefusesWritesOnEveryPath) {
  TestVolume volume(VV_MOUNT_READ_ONLY);
  ASSERT_TRUE(volume.Made());
  // The read-only mount flag must show up in the device's characteristics.
  EXPECT_NE(volume.device()->Characteristics & FILE_READ_ONLY_DEVICE, 0u);
  std::vector<std::uint8_t> bytes(4096, 0x77);
  EXPECT_EQ(Transfer(volume.device(), IRP_MJ_WRITE, bytes.data(), 4096, 0).status, STATUS_MEDIA_WRITE_PROTECTED);
  // A misaligned write is refused too, not only a sector-aligned one.
  EXPECT_EQ(Transfer(volume.device(), IRP_MJ_WRITE, bytes.data(), 100, 10).status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(QueuedTransfer(volume.get(), IRP_MJ_WRITE, bytes.data(), 4096, 0).status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(Control(volume.device(), IOCTL_DISK_IS_WRITABLE, {}, 0).status, STATUS_MEDIA_WRITE_PROTECTED);
  // A paging file would need writes, so adding one is refused as write protected.
  EXPECT_EQ(SendPagingNotification(volume.device(), true).status, STATUS_MEDIA_WRITE_PROTECTED);
  // Prefilled with 0x11, so reading back zeros proves the read ran and that none of the refused
  // writes of 0x77 reached the store.
  std::vector<std::uint8_t> back(4096, 0x11);
  const Reply read = Transfer(volume.device(), IRP_MJ_READ, back.data(), 4096, 0);
  EXPECT_EQ(read.status, STATUS_SUCCESS) << "reading stays allowed";
  EXPECT_EQ(back, std::vector<std::uint8_t>(4096, 0)) << "no write reached the store";
}

// ---- Plug and Play -------------------------------------------------------------------------------------

TEST_F(VolumeDeviceTest, PagingFilesOnlyOnMountedFixedVolumes) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  // Removing a paging file when the count is zero is refused, and the count does not go negative.
  EXPECT_EQ(SendPagingNotification(volume.device(), false).status, STATUS_INVALID_DEVICE_STATE) << "none to remove";
  // Set first so the test can see the first paging file clear it and the last removal restore it.
  volume.device()->Flags |= DO_POWER_PAGABLE;
  EXPECT_EQ(SendPagingNotification(volume.device(), true).status, STATUS_SUCCESS);
  EXPECT_EQ(SendPagingNotification(volume.device(), true).status, STATUS_SUCCESS);
  EXPECT_EQ(volume->pagingCount, 2u);
  EXPECT_EQ(volume.device()->Flags & DO_POWER_PAGABLE, 0u);
  EXPECT_EQ(SendPagingNotification(volume.device(), false).status, STATUS_SUCCESS);
  // The flag stays clear while the count is above zero; here it is one after two adds and one
  // removal.
  EXPECT_EQ(volume.device()->Flags & DO_POWER_PAGABLE, 0u) << "one paging file is left";
  EXPECT_EQ(SendPagingNotification(volume.device(), false).status, STATUS_SUCCESS);
  EXPECT_EQ(volume->pagingCount, 0u);
  EXPECT_NE(volume.device()->Flags & DO_POWER_PAGABLE, 0u);

  // An unmounted volume refuses a paging file; the mounted state is restored so teardown sees a
  // normal volume.
  volume->state.fetch_and(~VS_MOUNTED);
  EXPECT_EQ(SendPagingNotification(volume.device(), true).status, STATUS_INVALID_DEVICE_STATE);
  volume->state.fetch_or(VS_MOUNTED);

  // Only the paging usage type is handled, and only under the usage-notification minor function.
  // Neither rejected request changed the count.
  EXPECT_EQ(SendPagingNotification(volume.device(), true, DeviceUsageTypeHibernation).status,
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(SendPagingNotification(volume.device(), true, DeviceUsageTypePaging, IRP_MN_QUERY_CAPABILITIES).status,
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(volume->pagingCount, 0u);
}

TEST_F(VolumeDeviceTest, RemovableVolumeRefusesAPagingFile) {
  // Even though mounted, a removable volume never takes a paging file.
  TestVolume volume(VV_MOUNT_REMOVABLE);
  ASSERT_TRUE(volume.Made());
  EXPECT_EQ(SendPagingNotification(volume.device(), true).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(volume->pagingCount, 0u);
}

// ---- Open, close and the other requests ------------------------------------------------------------------

class Tokens {
 public:
  // user_ carries the logon and session values the letter test later records on the volume.
  // otherLogon_ differs from it only in the fifth argument and otherSession_ only in the last;
  // root_ is a uid-0 token with a different logon value.
  Tokens()
      : user_(SeCreateUserToken(1000, 1000, {}, false, 0x100000007, 1)),
        otherLogon_(SeCreateUserToken(1000, 1000, {}, false, 0x100000008, 1)),
        otherSession_(SeCreateUserToken(1000, 1000, {}, false, 0x100000007, 2)),
        root_(SeCreateUserToken(0, 0, {}, true, 0x200000000, 1)) {}
  ~Tokens() {
    // Each token created in the constructor is dereferenced once here.
    for (TOKEN* token : {user_, otherLogon_, otherSession_, root_}) token->Dereference();
  }
  TOKEN* user_;
  TOKEN* otherLogon_;
  TOKEN* otherSession_;
  TOKEN* root_;
};

TEST_F(VolumeDeviceTest, UserModeOpensNeedAGlobalLetterOrTheLettersLogonSession) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  Tokens tokens;
  DEVICE_OBJECT* device = volume.device();

  // Never had a letter: closed to every user, administrators included.
  for (TOKEN* token : {tokens.user_, tokens.root_}) {
    const Reply refused = SendCreate(device, UserMode, token);
    EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(refused.information, 0u);
  }
  FILE_OBJECT* file = nullptr;
  EXPECT_EQ(IoOpenDevice(StringView(*volume->deviceName), FILE_GENERIC_READ, UserMode, tokens.user_, &file),
            STATUS_ACCESS_DENIED)
      << "through the I/O manager as well";
  // Refused opens are not counted, so no close is owed for them.
  EXPECT_EQ(volume->openCount.load(), 0);

  // Kernel-mode requestors always get in.
  const Reply kernel = SendCreate(device, KernelMode, nullptr);
  EXPECT_EQ(kernel.status, STATUS_SUCCESS);
  EXPECT_EQ(kernel.information, FILE_OPENED);
  EXPECT_EQ(volume->openCount.load(), 1);
  EXPECT_EQ(Send(device, IRP_MJ_CLOSE).status, STATUS_SUCCESS);
  EXPECT_EQ(volume->openCount.load(), 0);

  // A session-only letter: the session and logon recorded with it.
  volume->sessionOnly = 1;
  volume->sessionId = 1;
  volume->logonId = 0x100000007;
  volume->state.fetch_or(VS_HAS_LETTER);
  EXPECT_EQ(SendCreate(device, UserMode, tokens.user_).status, STATUS_SUCCESS);
  EXPECT_EQ(SendCreate(device, UserMode, tokens.otherLogon_).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(SendCreate(device, UserMode, tokens.otherSession_).status, STATUS_ACCESS_DENIED);
  // root_ is refused too, because its logon value differs from the recorded one.
  EXPECT_EQ(SendCreate(device, UserMode, tokens.root_).status, STATUS_ACCESS_DENIED);

  // A global letter: everyone the device's security lets through.
  volume->sessionOnly = 0;
  for (TOKEN* token : {tokens.otherLogon_, tokens.otherSession_, tokens.root_}) {
    EXPECT_EQ(SendCreate(device, UserMode, token).status, STATUS_SUCCESS);
  }
  ASSERT_EQ(IoOpenDevice(StringView(*volume->deviceName), FILE_GENERIC_READ, UserMode, tokens.otherLogon_, &file),
            STATUS_SUCCESS);
  IoCloseDevice(file);
  // Four opens remain: user_'s at the session-only step and the three in the loop. The I/O manager
  // open was closed again at once, and each close is counted.
  EXPECT_EQ(volume->openCount.load(), 4);
  for (int i = 0; i < 4; ++i) Send(device, IRP_MJ_CLOSE);
  EXPECT_EQ(volume->openCount.load(), 0);
}

TEST_F(VolumeDeviceTest, ForcedRemovalRefusesOpensAndDeviceControlsButCountsCloses) {
  // Managed by hand instead of with TestVolume, because the unmount happens inside the test and
  // the volume must outlive it.
  const std::uint64_t handle = CreateVolume();
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(IoOpenDevice(StringView(*volume->deviceName), FILE_GENERIC_READ, KernelMode, nullptr, &file),
            STATUS_SUCCESS);
  VolumeRelease(volume);
  ASSERT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
  // The kernel-mode handle opened above holds the volume, so the forced unmount only marks it
  // removed.
  ASSERT_NE(volume->state.load() & VS_FORCE_REMOVED, 0u) << "the open handle keeps the volume";
  // The device comes from the open file object, which still refers to it after the removal.
  DEVICE_OBJECT* device = file->DeviceObject;
  EXPECT_EQ(SendCreate(device, KernelMode, nullptr).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Control(device, IOCTL_DISK_GET_LENGTH_INFO, {}, 8).status, STATUS_INVALID_DEVICE_STATE);
  // The refused open did not change the count; only the original handle remains.
  EXPECT_EQ(volume->openCount.load(), 1);
  IoCloseDevice(file);
  // Closing the last handle is what allows the marked volume to be destroyed, so destruction is
  // polled afterwards.
  EXPECT_TRUE(Eventually(EveryVolumeDestroyed, 5)) << "the close let the volume go";
}

TEST_F(VolumeDeviceTest, VolumeLevelFileSystemControlsShutdownAndOtherRequests) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  const auto fsctl = [&](std::uint32_t code) {
    return SendFsd(volume.device(), IRP_MJ_FILE_SYSTEM_CONTROL, nullptr, 0, 0, [&](IRP*, IO_STACK_LOCATION* next) {
             next->Parameters.FileSystemControl.FsControlCode = code;
           }).status;
  };
  // Lock, unlock and dismount at volume level all succeed; other controls, such as set
  // compression, are refused.
  for (const std::uint32_t code : {FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
    EXPECT_EQ(fsctl(code), STATUS_SUCCESS) << code;
  }
  EXPECT_EQ(fsctl(FSCTL_SET_COMPRESSION), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Send(volume.device(), IRP_MJ_SHUTDOWN).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(volume.device(), IRP_MJ_CLEANUP).status, STATUS_SUCCESS);
  // A flush is refused here just as it is when found in the queue.
  EXPECT_EQ(Send(volume.device(), IRP_MJ_FLUSH_BUFFERS).status, STATUS_INVALID_DEVICE_REQUEST);
}

// ---- Cancellation ----------------------------------------------------------------------------------------------

// A device control the test keeps and frees itself, so that it can be cancelled after it
// completed without touching freed memory.
struct OwnedControl {
  // `output` is 8 bytes, room for the length reply that is the default code.
  explicit OwnedControl(DEVICE_OBJECT* device, std::uint32_t code = IOCTL_DISK_GET_LENGTH_INFO) : output(8) {
    KeInitializeEvent(&event, NotificationEvent, false);
    irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, output.data(), 8, false, &event, &ioStatus);
    // Keeps the IRP from being freed at completion, so the test can still read its completion
    // count and call IoCancelIrp on it afterwards. The destructor frees it.
    irp->ioManagerOwned = false;
  }
  ~OwnedControl() { IoFreeIrp(irp); }
  OwnedControl(const OwnedControl&) = delete;
  OwnedControl& operator=(const OwnedControl&) = delete;

  std::vector<std::uint8_t> output;
  KEVENT event;
  IO_STATUS_BLOCK ioStatus;
  IRP* irp;
};

TEST_F(VolumeDeviceTest, RequestCancelledBeforeItIsQueuedIsCompletedCancelled) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  OwnedControl request(volume.device());
  // With Cancel already set, the driver must complete at once with STATUS_CANCELLED, exactly once,
  // and leave nothing in the queue.
  request.irp->Cancel = true;
  EXPECT_EQ(IoCallDriverAndWait(volume.device(), request.irp, &request.event, &request.ioStatus), STATUS_CANCELLED);
  EXPECT_EQ(request.irp->completions.load(), 1);
  EXPECT_EQ(request.ioStatus.Information, 0u);
  EXPECT_EQ(KsIrpQueueCount(volume->requestQueue), 0u);
}

// Holds the worker inside the completion of one request.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  // Completion routine that records it was entered and then polls every millisecond until the test
  // opens the gate. The worker completing the request is held inside it until then.
  static NTSTATUS Wait(DEVICE_OBJECT*, IRP*, void* context) {
    auto* gate = static_cast<Gate*>(context);
    gate->entered = true;
    while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return STATUS_SUCCESS;
  }
};

TEST_F(VolumeDeviceTest, RequestCancelledWhileQueuedIsCompletedOnceAndNeverServed) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  Gate gate;
  OwnedControl holding(volume.device());
  // The routine is called on success, error and cancel, so the worker is held however the request
  // ends.
  IoSetCompletionRoutine(holding.irp, Gate::Wait, &gate, true, true, true);
  ASSERT_EQ(IoCallDriver(volume.device(), holding.irp), STATUS_PENDING);
  // Once the gate is entered the worker is busy, so the next request has to wait in the queue.
  ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));

  OwnedControl waiting(volume.device(), IOCTL_STORAGE_EJECT_MEDIA);
  ASSERT_EQ(IoCallDriver(volume.device(), waiting.irp), STATUS_PENDING);
  EXPECT_EQ(KsIrpQueueCount(volume->requestQueue), 1u);
  // Cancelling the queued request removes it from the queue and completes it once, with
  // STATUS_CANCELLED.
  EXPECT_TRUE(IoCancelIrp(waiting.irp));
  EXPECT_EQ(waiting.irp->completions.load(), 1);
  EXPECT_EQ(waiting.ioStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(KsIrpQueueCount(volume->requestQueue), 0u);

  gate.open = true;
  // Opening the gate lets the worker finish the held request; its event is set only after the
  // completion routine returns.
  KeWaitForSingleObject(&holding.event, nullptr);
  EXPECT_EQ(holding.ioStatus.Status, STATUS_SUCCESS);
  EXPECT_FALSE(IoCancelIrp(holding.irp)) << "a completed request has nothing left to cancel";
  EXPECT_EQ(holding.irp->completions.load(), 1);
  // The eject flag stays clear, showing the worker never picked up the cancelled request.
  EXPECT_EQ(volume->state.load() & VS_EJECT_REQUESTED, 0u) << "the cancelled eject never ran";
}

TEST_F(VolumeDeviceTest, CancelRacingTheWorkerCompletesEachRequestExactlyOnce) {
  TestVolume volume;
  ASSERT_TRUE(volume.Made());
  int cancelled = 0;
  int served = 0;
  // Many runs with varied timing, so cancellation lands before, during and after the worker serves
  // the request.
  for (int i = 0; i < 2000; ++i) {
    OwnedControl request(volume.device());
    std::atomic<bool> sent{false};
    std::thread canceller([&] {
      while (!sent.load()) std::this_thread::yield();
      // Two of every three runs yield once more, which shifts when the cancel arrives relative to
      // the worker.
      if (i % 3 != 0) std::this_thread::yield();
      IoCancelIrp(request.irp);
    });
    const NTSTATUS status = IoCallDriver(volume.device(), request.irp);
    sent = true;
    // Only a pending request has to be waited for; one that returned any other status had already
    // completed.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&request.event, nullptr);
    canceller.join();
    // Whichever side wins, the request must be completed once: never twice, never left pending.
    ASSERT_EQ(request.irp->completions.load(), 1) << "iteration " << i;
    const NTSTATUS result = request.ioStatus.Status;
    ASSERT_TRUE(result == STATUS_SUCCESS || result == STATUS_CANCELLED) << std::hex << result;
    if (result == STATUS_SUCCESS) {
      ++served;
      // A served request carries the volume length; a cancelled one returns no bytes.
      EXPECT_EQ(le::Get64(request.output.data()), kSize);
    } else {
      ++cancelled;
      EXPECT_EQ(request.ioStatus.Information, 0u);
    }
  }
  EXPECT_EQ(served + cancelled, 2000);
  // No iteration may leave a request behind in the queue.
  EXPECT_EQ(KsIrpQueueCount(volume->requestQueue), 0u);
}

}  // namespace
