/*
 * Tests the mount manager against a small volume driver whose devices answer the unique-id,
 * device-name and suggested-link queries from a shared table. The fixture builds that table and
 * its devices on top of a started mount manager, reaches the manager by its object name, and
 * checks the results through symbolic-link targets and the mounted-devices registry values. Points
 * hides the two-step size negotiation for queries, and DatabaseValue reads the raw registry
 * record. Further tests cover logon-session end notification, the link observer, and drive-letter
 * name parsing.
 */
#include "platform/kernel/mountmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/le.h"
#include "platform/kernel/logon.h"
#include "platform/kernel/object.h"
#include "platform/kernel/tests/mountmgr_test_support.h"

namespace {

// A volume driver answering the mount-device queries: each device's extension holds its
// index into the table below.
struct TestVolume {
  std::u16string deviceName;
  std::vector<std::uint8_t> uniqueId;
  // Volume 0 has no suggested link and volume 1 suggests S:, which the arrival test depends on.
  std::u16string suggestedLink;  // empty: none
  DEVICE_OBJECT* device = nullptr;
};
// Points at the fixture's table while a test runs, so the driver routine can reach it from a
// device extension.
std::vector<TestVolume>* volumes = nullptr;

// Writes a reply made of a header whose last two bytes hold the name length, followed by the name
// bytes. Information is set to the header size before the fit check, so a too-small buffer still
// tells the caller the length. For example, a 19-character device name is 38 bytes: a buffer of 2
// to 39 bytes gets overflow with Information 2 and length 38, while 40 bytes gets the full reply.
NTSTATUS ReplyName(IRP* irp, std::uint32_t outputLength, std::uint32_t header, const std::uint8_t* bytes,
                   std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (outputLength < header) return STATUS_BUFFER_TOO_SMALL;
  std::memset(out, 0, header);
  le::Put16(out + header - 2, static_cast<std::uint16_t>(length));
  irp->IoStatus.Information = header;
  if (outputLength < header + length) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(out + header, bytes, length);
  irp->IoStatus.Information = header + length;
  return STATUS_SUCCESS;
}

NTSTATUS VolumeControl(DEVICE_OBJECT* device, IRP* irp) {
  // The extension holds this device's index into the table, stored when the fixture created the
  // device.
  const TestVolume& v = (*volumes)[*static_cast<std::size_t*>(device->DeviceExtension)];
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const std::uint32_t outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Cleared first so that unknown codes and errors report no bytes.
  irp->IoStatus.Information = 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  const auto* name = reinterpret_cast<const std::uint8_t*>(v.deviceName.data());
  const auto* link = reinterpret_cast<const std::uint8_t*>(v.suggestedLink.data());
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
      status = ReplyName(irp, outputLength, 2, v.uniqueId.data(), v.uniqueId.size());
      break;
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
      status = ReplyName(irp, outputLength, 2, name, v.deviceName.size() * 2);
      break;
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
      status = v.suggestedLink.empty() ? STATUS_OBJECT_NAME_NOT_FOUND
                                       : ReplyName(irp, outputLength, 4, link, v.suggestedLink.size() * 2);
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS VolumeEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VolumeControl;
  return STATUS_SUCCESS;
}

// Builds 64 bytes of seed + 7·i, truncated to a byte. Seeds 1 and 2 differ at every position, so
// the two volumes never share an id.
std::vector<std::uint8_t> IdOf(std::uint8_t seed) {
  std::vector<std::uint8_t> id(64);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i * 7);
  return id;
}

class MountManager : public regtest::MountManagerHive {
 protected:
  // The base class must have made the hive and started the manager; on its failure nothing is
  // built. The volumes pointer is set before any device exists that could receive a query.
  void SetUp() override {
    regtest::MountManagerHive::SetUp();
    if (HasFatalFailure()) return;
    table_ = {{u"\\Device\\TestVolume0", IdOf(1), u"", nullptr},
              {u"\\Device\\TestVolume1", IdOf(2), u"\\DosDevices\\S:", nullptr}};
    volumes = &table_;
    ASSERT_EQ(IoCreateDriver(u"MountTestVolume", VolumeEntry, nullptr, &driver_), STATUS_SUCCESS);
    for (std::size_t i = 0; i < table_.size(); ++i) {
      UNICODE_STRING name = UnicodeStringOver(table_[i].deviceName);
      // The extension is just big enough to hold the table index.
      ASSERT_EQ(IoCreateDevice(driver_, sizeof(std::size_t), &name, FILE_DEVICE_DISK, 0, false, &table_[i].device),
                STATUS_SUCCESS);
      *static_cast<std::size_t*>(table_[i].device->DeviceExtension) = i;
    }
  }
  void TearDown() override {
    // Deletes the links for every letter from A to Z in the global directory, whatever the test
    // created, and ignores the result for letters that do not exist.
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      const std::u16string link = std::u16string(u"\\??\\") + letter + u':';
      UNICODE_STRING name = UnicodeStringOver(link);
      IoDeleteSymbolicLink(&name);
    }
    // Devices and driver go before the base teardown stops the manager.
    for (TestVolume& v : table_) IoDeleteDevice(v.device);
    IoUnloadDriver(driver_);
    regtest::MountManagerHive::TearDown();
  }

  // Looks up the manager's device by name and drops the reference after the call. On return the
  // output vector is cut to the byte count the request reported, so after an overflow it holds
  // only the part that was written.
  static NTSTATUS Send(std::uint32_t code, const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>* output) {
    KObject* object = nullptr;
    NTSTATUS status = ObLookupObject(kMountPointManagerName, &object);
    if (!NT_SUCCESS(status)) return status;
    auto* device = static_cast<DEVICE_OBJECT*>(object);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus;
    IRP* irp = IoBuildDeviceIoControlRequest(code, device, input.data(), static_cast<std::uint32_t>(input.size()),
                                             output ? output->data() : nullptr,
                                             output ? static_cast<std::uint32_t>(output->size()) : 0, false, &event,
                                             &ioStatus);
    status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
    object->Dereference();
    if (output) output->resize(ioStatus.Information);
    return status;
  }

  static NTSTATUS CreatePoint(std::u16string_view link, std::u16string_view device) {
    return Send(IOCTL_MOUNTMGR_CREATE_POINT, MakeMountMgrCreatePointInput(link, device), nullptr);
  }

  // Sends a points request: a query the way the engine does, a 32-byte reply first, then
  // the size the reply reports; a delete with room for its whole reply.
  static NTSTATUS Points(std::uint32_t code, const MountPoint& criteria, std::vector<MountPoint>* points) {
    const bool query = code == IOCTL_MOUNTMGR_QUERY_POINTS;
    // A delete gets one large buffer because a delete takes effect on the first send, as
    // DeletesHappenWhenTheReplyDoesNotFit shows, and a second send would find nothing left to
    // delete.
    std::vector<std::uint8_t> reply(query ? MOUNTMGR_MOUNT_POINTS_MINIMUM_SIZE : 4096);
    const std::vector<std::uint8_t> input = MakeMountMgrMountPoint(criteria);
    NTSTATUS status = Send(code, input, &reply);
    if (status == STATUS_BUFFER_OVERFLOW && query) {
      EXPECT_GE(reply.size(), 4u);
      // After an overflow, the first four bytes hold the total size the full reply needs; the
      // query is resent once with that size.
      reply.resize(le::Get32(reply.data()));
      status = Send(code, input, &reply);
    }
    if (!NT_SUCCESS(status)) return status;
    EXPECT_TRUE(ReadMountMgrMountPoints(reply.data(), static_cast<std::uint32_t>(reply.size()), points));
    return status;
  }

  static std::u16string Target(std::u16string_view link) {
    std::u16string target;
    ObQuerySymbolicLinkTarget(link, &target);
    return target;
  }

  // The database value named by the link, empty when absent.
  static std::vector<std::uint8_t> DatabaseValue(const char16_t* link) {
    regtest::Key key;
    if (!NT_SUCCESS(regtest::OpenKey(&key, nullptr, kMountedDevicesKey))) return {};
    std::vector<std::uint8_t> buffer(256);
    std::uint32_t needed = 0;
    UNICODE_STRING name = regtest::U(link);
    if (!NT_SUCCESS(ZwQueryValueKey(key.Get(), &name, KeyValuePartialInformation, buffer.data(),
                                    static_cast<std::uint32_t>(buffer.size()), &needed))) {
      return {};
    }
    EXPECT_EQ(le::Get32(buffer.data() + 4), REG_BINARY);
    const std::uint32_t length = le::Get32(buffer.data() + 8);
    return std::vector<std::uint8_t>(buffer.begin() + KEY_VALUE_PARTIAL_INFORMATION_DATA,
                                     buffer.begin() + KEY_VALUE_PARTIAL_INFORMATION_DATA + length);
  }

  std::vector<TestVolume> table_;
  DRIVER_OBJECT* driver_ = nullptr;
};

TEST_F(MountManager, CreatePointMakesTheLinkAndTheDatabaseValueAndDeleteRemovesBoth) {
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\X:", table_[0].deviceName), STATUS_SUCCESS);
  EXPECT_EQ(Target(u"\\??\\X:"), table_[0].deviceName);
  // The database value is named by the link as given and holds the volume's unique id.
  EXPECT_EQ(DatabaseValue(u"\\DosDevices\\X:"), table_[0].uniqueId);

  std::vector<MountPoint> deleted;
  ASSERT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {u"\\DosDevices\\X:", {}, u""}, &deleted), STATUS_SUCCESS);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].deviceName, table_[0].deviceName);
  EXPECT_EQ(Target(u"\\??\\X:"), u"");
  EXPECT_TRUE(DatabaseValue(u"\\DosDevices\\X:").empty());
}

TEST_F(MountManager, DeletesHappenWhenTheReplyDoesNotFit) {
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\V:", table_[0].deviceName), STATUS_SUCCESS);
  std::vector<std::uint8_t> reply(MOUNTMGR_MOUNT_POINTS_MINIMUM_SIZE);
  // Only the minimum reply size is offered, so the manager reports overflow.
  EXPECT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, MakeMountMgrMountPoint({u"\\DosDevices\\V:", {}, u""}), &reply),
            STATUS_BUFFER_OVERFLOW);
  ASSERT_GE(reply.size(), 8u);
  // The first field is the full size needed and the second is the count of points: one.
  EXPECT_GT(le::Get32(reply.data()), MOUNTMGR_MOUNT_POINTS_MINIMUM_SIZE);
  EXPECT_EQ(le::Get32(reply.data() + 4), 1u);
  // The point is gone even though its reply did not fit.
  EXPECT_EQ(Target(u"\\??\\V:"), u"");
  EXPECT_TRUE(DatabaseValue(u"\\DosDevices\\V:").empty());
}

TEST_F(MountManager, QueryPointsByLinkOrDeviceGivesDeviceUniqueIdAndLink) {
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\Q:", table_[1].deviceName), STATUS_SUCCESS);
  struct Case {
    MountPoint criteria;
  } cases[] = {{{u"\\DosDevices\\Q:", {}, u""}}, {{u"", {}, table_[1].deviceName}}, {{u"", table_[1].uniqueId, u""}}};
  for (const Case& c : cases) {
    std::vector<MountPoint> points;
    ASSERT_EQ(Points(IOCTL_MOUNTMGR_QUERY_POINTS, c.criteria, &points), STATUS_SUCCESS);
    ASSERT_EQ(points.size(), 1u);
    // The returned link may use either prefix, so it is compared in canonical form and without
    // regard to case.
    EXPECT_TRUE(EqualsIgnoreCase(CanonicalLinkName(points[0].symbolicLinkName), u"\\??\\Q:"));
    EXPECT_EQ(points[0].uniqueId, table_[1].uniqueId);
    EXPECT_EQ(points[0].deviceName, table_[1].deviceName);
  }
  std::vector<MountPoint> none;
  EXPECT_EQ(Points(IOCTL_MOUNTMGR_QUERY_POINTS, {u"\\DosDevices\\K:", {}, u""}, &none), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountManager, ALetterHeldByAnotherDeviceIsACollisionAndStaysWithIt) {
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\Y:", table_[0].deviceName), STATUS_SUCCESS);
  EXPECT_EQ(CreatePoint(u"\\DosDevices\\Y:", table_[1].deviceName), STATUS_OBJECT_NAME_COLLISION);
  // Y: still points at volume 0, and its database value is unchanged.
  EXPECT_EQ(Target(u"\\DosDevices\\Y:"), table_[0].deviceName);
  EXPECT_EQ(DatabaseValue(u"\\DosDevices\\Y:"), table_[0].uniqueId);
  // The same point again is no collision.
  EXPECT_EQ(CreatePoint(u"\\??\\Y:", table_[0].deviceName), STATUS_SUCCESS);
}

TEST_F(MountManager, ArrivalGivesTheDatabaseLetterOrElseTheFreeSuggestedOne) {
  regtest::Key key;
  // The parent key is created first so that the mounted-devices key can be created under it.
  ASSERT_EQ(regtest::CreateKey(&key, nullptr, u"\\Registry\\Machine\\System"), STATUS_SUCCESS);
  ASSERT_EQ(regtest::CreateKey(&key, nullptr, kMountedDevicesKey), STATUS_SUCCESS);
  UNICODE_STRING value = regtest::U(u"\\DosDevices\\M:");
  // Stores volume 0's 64-byte id under M:, so arrival should take the letter from the database
  // rather than from a suggestion.
  ASSERT_EQ(ZwSetValueKey(key.Get(), &value, 0, REG_BINARY, table_[0].uniqueId.data(), 64), STATUS_SUCCESS);

  ASSERT_EQ(Send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, MakeMountMgrTargetName(table_[0].deviceName), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Target(u"\\??\\M:"), table_[0].deviceName);

  // Volume 1 suggests S:; while another device holds S: it gets nothing.
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\S:", table_[0].deviceName), STATUS_SUCCESS);
  ASSERT_EQ(Send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, MakeMountMgrTargetName(table_[1].deviceName), nullptr),
            STATUS_SUCCESS);
  // S: is held by volume 0, so volume 1's arrival leaves it unchanged and gives volume 1 no
  // letter.
  EXPECT_EQ(Target(u"\\??\\S:"), table_[0].deviceName);
  std::vector<MountPoint> deleted;
  ASSERT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {u"\\DosDevices\\S:", {}, u""}, &deleted), STATUS_SUCCESS);
  ASSERT_EQ(Send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, MakeMountMgrTargetName(table_[1].deviceName), nullptr),
            STATUS_SUCCESS);
  // With S: free, the suggested letter is linked and recorded for volume 1.
  EXPECT_EQ(Target(u"\\??\\S:"), table_[1].deviceName);
  EXPECT_EQ(DatabaseValue(u"\\DosDevices\\S:"), table_[1].uniqueId);
}

TEST_F(MountManager, DatabaseOnlyDeleteLeavesTheLink) {
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\D:", table_[0].deviceName), STATUS_SUCCESS);
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\E:", table_[1].deviceName), STATUS_SUCCESS);
  std::vector<MountPoint> deleted;
  // Selecting by unique id removes only volume 0's database record; E: belongs to volume 1 and
  // stays.
  ASSERT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, {u"", table_[0].uniqueId, u""}, &deleted), STATUS_SUCCESS);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(DatabaseValue(u"\\DosDevices\\D:").empty());
  EXPECT_EQ(DatabaseValue(u"\\DosDevices\\E:"), table_[1].uniqueId);
  // The database-only delete keeps the link in place.
  EXPECT_EQ(Target(u"\\??\\D:"), table_[0].deviceName);
}

TEST_F(MountManager, DeleteByDeviceAndUniqueIdRemovesEveryLetterOfTheVolume) {
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\F:", table_[0].deviceName), STATUS_SUCCESS);
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\G:", table_[0].deviceName), STATUS_SUCCESS);
  ASSERT_EQ(CreatePoint(u"\\DosDevices\\H:", table_[1].deviceName), STATUS_SUCCESS);
  std::vector<MountPoint> deleted;
  // Both id and device name are given, so every letter of volume 0 is deleted and volume 1's H: is
  // kept.
  ASSERT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {u"", table_[0].uniqueId, table_[0].deviceName}, &deleted),
            STATUS_SUCCESS);
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_EQ(Target(u"\\??\\F:"), u"");
  EXPECT_EQ(Target(u"\\??\\G:"), u"");
  EXPECT_EQ(Target(u"\\??\\H:"), table_[1].deviceName);
  // The volume is still known without a letter: a query by device name gives its id.
  std::vector<MountPoint> points;
  ASSERT_EQ(Points(IOCTL_MOUNTMGR_QUERY_POINTS, {u"", {}, table_[0].deviceName}, &points), STATUS_SUCCESS);
  ASSERT_EQ(points.size(), 1u);
  // The remaining point has no link, only the device and its id.
  EXPECT_TRUE(points[0].symbolicLinkName.empty());
  EXPECT_EQ(points[0].uniqueId, table_[0].uniqueId);
}

TEST_F(MountManager, BadRecordsAreRefused) {
  std::vector<std::uint8_t> input = MakeMountMgrCreatePointInput(u"\\DosDevices\\B:", table_[0].deviceName);
  // Cutting two bytes makes the recorded device name end past the input.
  input.resize(input.size() - 2);  // the device name runs past the end
  EXPECT_EQ(Send(IOCTL_MOUNTMGR_CREATE_POINT, input, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CreatePoint(u"\\DosDevices\\B:", u"\\Device\\NoSuchVolume"), STATUS_OBJECT_NAME_NOT_FOUND);
  std::vector<std::uint8_t> reply(MOUNTMGR_MOUNT_POINTS_MINIMUM_SIZE);
  // Ten zero bytes are not a valid points record.
  EXPECT_EQ(Send(IOCTL_MOUNTMGR_QUERY_POINTS, std::vector<std::uint8_t>(10), &reply), STATUS_INVALID_PARAMETER);
  // None of the refused requests created B:.
  EXPECT_EQ(Target(u"\\??\\B:"), u"");
}

// ---- Logon sessions ---------------------------------------------------------------------------

std::vector<std::uint64_t> ended;
// Records each ended session's value so the test can see which sessions reported and how often.
NTSTATUS RecordEnd(LUID* id) {
  ended.push_back(id->Value());
  return STATUS_SUCCESS;
}

TEST(LogonSession, MarkedSessionsReportTheirEndAndLoseTheirLinks) {
  ObCreateDirectory(u"\\Device");
  ended.clear();
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(RecordEnd), STATUS_SUCCESS);
  const LUID marked = LUID::From(0x100000007ull);
  // Started but never marked, so its end must not be reported.
  const LUID unmarked = LUID::From(0x200000008ull);
  LUID unknown = LUID::From(0x300000009ull);
  // Marking fails for a session that was never started.
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&unknown), STATUS_NO_SUCH_LOGON_SESSION);
  SeLogonSessionStarted(marked);
  SeLogonSessionStarted(unmarked);
  // The per-session directory name is built from the two 32-bit halves of the id, here 1 and 7.
  EXPECT_EQ(SeLogonSessionDosDevices(marked), u"\\Sessions\\0\\DosDevices\\00000001-00000007");
  LUID id = marked;
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&id), STATUS_SUCCESS);
  const std::u16string link = SeLogonSessionDosDevices(marked) + u"\\R:";
  UNICODE_STRING linkName = UnicodeStringOver(link);
  UNICODE_STRING target = UnicodeStringOver(u"\\Device\\Anything");
  ASSERT_EQ(IoCreateSymbolicLink(&linkName, &target), STATUS_SUCCESS);

  SeLogonSessionEnded(unmarked);
  // Ending an unmarked session calls no routine.
  EXPECT_TRUE(ended.empty());
  SeLogonSessionEnded(marked);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], marked.Value());
  std::u16string left;
  // Ending the marked session also removed the link under its per-session directory.
  EXPECT_NE(ObQuerySymbolicLinkTarget(link, &left), STATUS_SUCCESS);
  // A second end for the same session reports nothing again.
  SeLogonSessionEnded(marked);  // ended once only
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(SeActiveLogonSessions().empty());
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(RecordEnd), STATUS_SUCCESS);
}

// ---- Link observer ------------------------------------------------------------------------------

struct Seen {
  std::u16string name;
  std::u16string target;
  bool created = false;
};
std::vector<Seen> seen;
// Appends every create or delete event it hears to the shared list.
void Observe(std::u16string_view name, std::u16string_view target, bool created, void*) {
  seen.push_back({std::u16string(name), std::u16string(target), created});
}

TEST(LinkObserver, HearsLinksUnderTheirFullNames) {
  ObCreateDirectory(u"\\??");
  UNICODE_STRING dosDevices = UnicodeStringOver(u"\\DosDevices");
  UNICODE_STRING global = UnicodeStringOver(u"\\??");
  IoCreateSymbolicLink(&dosDevices, &global);
  seen.clear();
  // Set only after the alias link above exists, so that link is not recorded.
  ObSetLinkObserver(Observe, nullptr);
  UNICODE_STRING link = UnicodeStringOver(u"\\DosDevices\\W:");
  UNICODE_STRING target = UnicodeStringOver(u"\\Device\\Somewhere");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  UNICODE_STRING other = UnicodeStringOver(u"\\??\\W:");
  ASSERT_EQ(IoDeleteSymbolicLink(&other), STATUS_SUCCESS);
  // Cleared before the checks so that no later link adds to the list.
  ObSetLinkObserver(nullptr, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, u"\\??\\W:");
  EXPECT_EQ(seen[0].target, u"\\Device\\Somewhere");
  EXPECT_TRUE(seen[0].created);
  EXPECT_EQ(seen[1].name, u"\\??\\W:");
  EXPECT_FALSE(seen[1].created);
}

TEST(LinkNames, LettersAndCanonicalForms) {
  // A lower-case letter comes back upper-case.
  EXPECT_EQ(LetterOfLink(u"\\DosDevices\\r:"), u'R');
  EXPECT_EQ(LetterOfLink(u"\\??\\Z:"), u'Z');
  // A digit, two letters, or a per-session path all give 0, meaning no letter.
  EXPECT_EQ(LetterOfLink(u"\\??\\1:"), 0);
  EXPECT_EQ(LetterOfLink(u"\\??\\AB:"), 0);
  EXPECT_EQ(LetterOfLink(u"\\Sessions\\0\\DosDevices\\00000000-00000001\\X:"), 0);
  EXPECT_EQ(CanonicalLinkName(u"\\dosdevices\\X:"), u"\\??\\X:");
}

}  // namespace
