/*
 * Serves a mount point manager device that maps link names to volumes. It encodes and decodes the
 * little-endian mount point records used in requests and replies. Drive-letter assignments persist
 * as binary registry values keyed by "\DosDevices\X:" and holding the volume's unique id.
 * Remembered volumes and non-letter links live only in memory. Every request goes Dispatch →
 * Control → one handler while the manager's single lock is held. Each handler opens its own
 * Database, and the list of points is rebuilt from the current symbolic links on every query.
 * MountMgrStart must run before requests arrive, and MountMgrStop undoes it.
 */
#include "platform/kernel/mountmgr.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/kernel/le.h"
#include "platform/kernel/object.h"
#include "platform/kernel/registry.h"

// ---- Records ----------------------------------------------------------------------------------

namespace {

// Each UTF-16 code unit is written low byte first; u'C' (0x0043) becomes 43 00.
void PutString(std::vector<std::uint8_t>* out, std::u16string_view text) {
  for (const char16_t c : text) {
    out->push_back(static_cast<std::uint8_t>(c & 0xFF));
    out->push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

std::u16string GetString(const std::uint8_t* at, std::uint32_t bytes) {
  // The character count is bytes / 2, so an odd trailing byte is dropped; 5 bytes give 2
  // characters.
  std::u16string text(bytes / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(le::Get16(at + 2 * i));
  return text;
}

std::vector<std::uint8_t> NameRecord(std::u16string_view name) {
  // The header starts zeroed; its first 16-bit field gets the name's byte length, and the name
  // follows straight after it. A 4-character name gives length 8.
  std::vector<std::uint8_t> out(MOUNTDEV_NAME_HEADER_SIZE);
  le::Put16(out.data(), static_cast<std::uint16_t>(name.size() * 2));
  PutString(&out, name);
  return out;
}

// Appends one part and records its place in the mount point at `field`.
void AppendPart(std::vector<std::uint8_t>* out, std::size_t field, const std::uint8_t* bytes, std::size_t length) {
  // An empty part leaves the offset and length fields at zero. ReadPart reads a zero length back
  // as an empty part.
  if (length == 0) return;
  // The offset is the record's current end, so each part lands right after everything appended
  // before it. The offset is measured from the start of the whole record.
  le::Put32(out->data() + field, static_cast<std::uint32_t>(out->size()));
  le::Put16(out->data() + field + 4, static_cast<std::uint16_t>(length));
  out->insert(out->end(), bytes, bytes + length);
}

std::vector<std::uint8_t> StringBytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  PutString(&bytes, text);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> MakeMountMgrCreatePointInput(std::u16string_view linkName, std::u16string_view deviceName) {
  // Four 16-bit fields: link offset, link length, device offset, device length. The link sits
  // right after the fixed header and the device name right after the link. With header size H and
  // a 6-character link, the link is at H with length 12 and the device is at H + 12.
  std::vector<std::uint8_t> out(MOUNTMGR_CREATE_POINT_INPUT_SIZE);
  le::Put16(out.data() + 0, MOUNTMGR_CREATE_POINT_INPUT_SIZE);
  le::Put16(out.data() + 2, static_cast<std::uint16_t>(linkName.size() * 2));
  le::Put16(out.data() + 4, static_cast<std::uint16_t>(MOUNTMGR_CREATE_POINT_INPUT_SIZE + linkName.size() * 2));
  le::Put16(out.data() + 6, static_cast<std::uint16_t>(deviceName.size() * 2));
  PutString(&out, linkName);
  PutString(&out, deviceName);
  return out;
}

std::vector<std::uint8_t> MakeMountMgrMountPoint(const MountPoint& point) {
  // The fixed entry holds a 32-bit offset and a 16-bit length for each part: the link at field 0,
  // the unique id at field 8, the device name at field 16.
  std::vector<std::uint8_t> out(MOUNTMGR_MOUNT_POINT_SIZE);
  const std::vector<std::uint8_t> device = StringBytes(point.deviceName);
  const std::vector<std::uint8_t> link = StringBytes(point.symbolicLinkName);
  AppendPart(&out, 16, device.data(), device.size());
  AppendPart(&out, 8, point.uniqueId.data(), point.uniqueId.size());
  AppendPart(&out, 0, link.data(), link.size());
  return out;
}

std::vector<std::uint8_t> MakeMountMgrTargetName(std::u16string_view deviceName) { return NameRecord(deviceName); }

namespace {

// Reads the part of a mount point at `field` from a record of `size` bytes starting at `base`.
bool ReadPart(const std::uint8_t* base, std::uint32_t size, const std::uint8_t* field, std::vector<std::uint8_t>* part) {
  const std::uint32_t offset = le::Get32(field);
  const std::uint16_t length = le::Get16(field + 4);
  part->clear();
  // A zero length stands for an absent part, whatever the offset holds.
  if (length == 0) return true;
  // Written so nothing can wrap: the offset is checked against size first, then the length against
  // what remains. With size 100, offset 90 and length 20, the check fails.
  if (offset > size || length > size - offset) return false;
  part->assign(base + offset, base + offset + length);
  return true;
}

// Part offsets are relative to base (the start of the whole buffer), not to the entry at `at`.
bool ReadMountPoint(const std::uint8_t* base, std::uint32_t size, const std::uint8_t* at, MountPoint* point) {
  std::vector<std::uint8_t> link;
  std::vector<std::uint8_t> device;
  if (!ReadPart(base, size, at + 0, &link) || !ReadPart(base, size, at + 8, &point->uniqueId) ||
      !ReadPart(base, size, at + 16, &device)) {
    return false;
  }
  point->symbolicLinkName = GetString(link.data(), static_cast<std::uint32_t>(link.size()));
  point->deviceName = GetString(device.data(), static_cast<std::uint32_t>(device.size()));
  return true;
}

}  // namespace

bool ReadMountMgrMountPoints(const std::uint8_t* at, std::uint32_t size, std::vector<MountPoint>* points) {
  points->clear();
  if (size < MOUNTMGR_MOUNT_POINTS_HEADER_SIZE) return false;
  const std::uint32_t count = le::Get32(at + 4);
  // The count may be at most the number of fixed entries that fit after the header. Dividing the
  // space instead of multiplying the count keeps the check from overflowing.
  if (count > (size - MOUNTMGR_MOUNT_POINTS_HEADER_SIZE) / MOUNTMGR_MOUNT_POINT_SIZE) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    MountPoint point;
    if (!ReadMountPoint(at, size, at + MOUNTMGR_MOUNT_POINTS_HEADER_SIZE + i * MOUNTMGR_MOUNT_POINT_SIZE, &point)) {
      return false;
    }
    points->push_back(std::move(point));
  }
  return true;
}

// ---- Names ----------------------------------------------------------------------------------------

namespace {
constexpr std::u16string_view kDosDevicesPrefix = u"\\DosDevices\\";
constexpr std::u16string_view kGlobalPrefix = u"\\??\\";
}  // namespace

std::u16string CanonicalLinkName(std::u16string_view linkName) {
  if (linkName.size() >= kDosDevicesPrefix.size() &&
      EqualsIgnoreCase(linkName.substr(0, kDosDevicesPrefix.size()), kDosDevicesPrefix)) {
    return std::u16string(kGlobalPrefix) + std::u16string(linkName.substr(kDosDevicesPrefix.size()));
  }
  return std::u16string(linkName);
}

char16_t LetterOfLink(std::u16string_view linkName) {
  const std::u16string name = CanonicalLinkName(linkName);
  if (name.size() != kGlobalPrefix.size() + 2 || name.compare(0, kGlobalPrefix.size(), kGlobalPrefix) != 0) return 0;
  const char16_t letter = RtlUpcaseUnicodeChar(name[kGlobalPrefix.size()]);
  if (letter < u'A' || letter > u'Z' || name.back() != u':') return 0;
  return letter;
}

namespace {

bool SameLink(std::u16string_view a, std::u16string_view b) {
  return EqualsIgnoreCase(CanonicalLinkName(a), CanonicalLinkName(b));
}

// The name the database and the replies use for a letter link.
std::u16string DatabaseLinkName(char16_t letter) { return std::u16string(kDosDevicesPrefix) + letter + u':'; }

// ---- Requests to volumes ----------------------------------------------------------------------

NTSTATUS SendToDevice(std::u16string_view deviceName, std::uint32_t code, const std::vector<std::uint8_t>& input,
                      std::vector<std::uint8_t>* output) {
  KObject* object = nullptr;
  // A successful lookup returns a referenced object. Every path below drops that reference exactly
  // once.
  NTSTATUS status = ObLookupObject(deviceName, &object);
  if (!NT_SUCCESS(status)) return status;
  if (object->Type() != ObjectType::Device) {
    object->Dereference();
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // The request goes to the top of any device stack attached to the named device. That top holds
  // its own reference, released at ObDereferenceObject after the call, so the looked-up object can
  // be released at once.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(static_cast<DEVICE_OBJECT*>(object));
  object->Dereference();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildDeviceIoControlRequest(code, top, input.empty() ? nullptr : input.data(),
                                           static_cast<std::uint32_t>(input.size()),
                                           output && !output->empty() ? output->data() : nullptr,
                                           output ? static_cast<std::uint32_t>(output->size()) : 0, false, &event,
                                           &ioStatus);
  // The event lives on this stack frame, so the call waits for completion before the frame and the
  // status block go away.
  status = irp ? IoCallDriverAndWait(top, irp, &event, &ioStatus) : STATUS_INSUFFICIENT_RESOURCES;
  ObDereferenceObject(top);
  // The output is only ever shrunk to the bytes the device reported, never grown.
  if (output && NT_SUCCESS(status)) output->resize(std::min<std::size_t>(output->size(), ioStatus.Information));
  return status;
}

// Asks the volume for a length-prefixed record, growing the buffer once when it reports overflow.
NTSTATUS QueryLengthPrefixed(std::u16string_view deviceName, std::uint32_t code, std::uint32_t headerSize,
                             std::vector<std::uint8_t>* payload) {
  // First try: room for 256 payload bytes. Only an overflow reply brings the single retry with
  // room for 65536.
  std::vector<std::uint8_t> output(headerSize + 256);
  NTSTATUS status = SendToDevice(deviceName, code, {}, &output);
  if (status == STATUS_BUFFER_OVERFLOW) {
    output.assign(headerSize + 65536, 0);
    status = SendToDevice(deviceName, code, {}, &output);
  }
  if (!NT_SUCCESS(status)) return status;
  if (output.size() < headerSize) return STATUS_INVALID_DEVICE_REQUEST;
  // The payload length is the last 16-bit field of the header. With a 2-byte header it is the
  // field at offset 0.
  const std::uint16_t length = le::Get16(output.data() + headerSize - 2);
  // A length larger than what the device actually returned makes the reply invalid, not truncated.
  if (length > output.size() - headerSize) return STATUS_INVALID_DEVICE_REQUEST;
  payload->assign(output.begin() + headerSize, output.begin() + headerSize + length);
  return STATUS_SUCCESS;
}

NTSTATUS QueryUniqueId(std::u16string_view deviceName, std::vector<std::uint8_t>* uniqueId) {
  return QueryLengthPrefixed(deviceName, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, MOUNTDEV_NAME_HEADER_SIZE, uniqueId);
}

NTSTATUS QuerySuggestedLinkName(std::u16string_view deviceName, std::u16string* linkName) {
  std::vector<std::uint8_t> bytes;
  const NTSTATUS status = QueryLengthPrefixed(deviceName, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
                                              MOUNTDEV_SUGGESTED_LINK_NAME_HEADER_SIZE, &bytes);
  // The link name is written only on success; on failure the caller's string is left as it was.
  if (NT_SUCCESS(status)) *linkName = GetString(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return status;
}

// ---- The database ------------------------------------------------------------------------------

struct DatabaseValue {
  std::u16string name;
  std::vector<std::uint8_t> uniqueId;
};

class Database {
 public:
  Database() {
    // Each level is opened or created in turn, and the previous handle is closed. Only the final
    // key stays in key_.
    for (const char16_t* path : {u"\\Registry\\Machine\\System", kMountedDevicesKey}) {
      UNICODE_STRING name = UnicodeStringOver(path);
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
      if (key_) ZwClose(key_);
      key_ = nullptr;
      status_ = ZwCreateKey(&key_, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
      // A failure at the first level stops before the final key is tried. status_ then holds that
      // failure and key_ stays null.
      if (!NT_SUCCESS(status_)) return;
    }
  }
  ~Database() {
    if (key_) ZwClose(key_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  NTSTATUS Status() const { return status_; }

  std::vector<DatabaseValue> Values() const {
    std::vector<DatabaseValue> values;
    std::vector<std::uint8_t> buffer(4096);
    // Enumeration ends at the first index that fails, which includes running past the last value.
    for (std::uint32_t index = 0;; ++index) {
      std::uint32_t needed = 0;
      NTSTATUS status = ZwEnumerateValueKey(key_, index, KeyValueFullInformation, buffer.data(),
                                            static_cast<std::uint32_t>(buffer.size()), &needed);
      // On a size error the buffer grows to the size reported and the same index is read once
      // more.
      if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        buffer.resize(needed);
        status = ZwEnumerateValueKey(key_, index, KeyValueFullInformation, buffer.data(), needed, &needed);
      }
      if (!NT_SUCCESS(status)) break;
      // KEY_VALUE_FULL_INFORMATION: type at 4, data offset at 8, data length at 12, name
      // length at 16, name at 20.
      const std::uint8_t* at = buffer.data();
      // Only binary values are unique ids; values of any other type are skipped without stopping
      // the loop.
      if (le::Get32(at + 4) != REG_BINARY) continue;
      const std::uint32_t dataOffset = le::Get32(at + 8);
      const std::uint32_t dataLength = le::Get32(at + 12);
      const std::uint32_t nameLength = le::Get32(at + 16);
      // Values whose data or name would reach past the bytes returned are skipped.
      if (dataOffset + dataLength > needed || KEY_VALUE_FULL_INFORMATION_NAME + nameLength > needed) continue;
      values.push_back({GetString(at + KEY_VALUE_FULL_INFORMATION_NAME, nameLength),
                        std::vector<std::uint8_t>(at + dataOffset, at + dataOffset + dataLength)});
    }
    return values;
  }

  NTSTATUS Write(std::u16string_view name, const std::vector<std::uint8_t>& uniqueId) {
    UNICODE_STRING value = UnicodeStringOver(name);
    // The value's name is the link name, and its data is the raw unique id.
    return ZwSetValueKey(key_, &value, 0, REG_BINARY, uniqueId.data(), static_cast<std::uint32_t>(uniqueId.size()));
  }

  NTSTATUS Delete(std::u16string_view name) {
    UNICODE_STRING value = UnicodeStringOver(name);
    return ZwDeleteValueKey(key_, &value);
  }

 private:
  // Handle of the final key opened in the constructor, or null when opening failed.
  HANDLE key_ = nullptr;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// ---- Mount points -------------------------------------------------------------------------------

struct Manager {
  // Held across calls into volumes and the registry. While one request runs, no other request can
  // change the volume list, the links or the database.
  std::mutex lock;  // serialises every request, and so the database
  DRIVER_OBJECT* driver = nullptr;
  DEVICE_OBJECT* device = nullptr;
  // Volumes that arrived or got a point: device name and unique id.
  std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>> volumes;
  // Non-letter links have no registry record and are known only here until they are deleted or the
  // manager stops.
  std::vector<std::u16string> otherLinks;  // links made by CREATE_POINT that are no letters
};

Manager& TheManager() {
  static Manager* manager = new Manager;
  return *manager;
}

void Remember(Manager& m, std::u16string_view deviceName, const std::vector<std::uint8_t>& uniqueId) {
  // Device names match ignoring case. A volume seen again gets its stored unique id replaced, not
  // a second entry.
  for (auto& [name, id] : m.volumes) {
    if (EqualsIgnoreCase(name, deviceName)) {
      id = uniqueId;
      return;
    }
  }
  m.volumes.emplace_back(std::u16string(deviceName), uniqueId);
}

std::optional<std::vector<std::uint8_t>> KnownUniqueId(const Manager& m, std::u16string_view deviceName) {
  for (const auto& [name, id] : m.volumes) {
    if (EqualsIgnoreCase(name, deviceName)) return id;
  }
  return std::nullopt;
}

std::optional<std::u16string> LinkTarget(std::u16string_view linkName) {
  std::u16string target;
  if (!NT_SUCCESS(ObQuerySymbolicLinkTarget(linkName, &target))) return std::nullopt;
  return target;
}

// Every point the manager knows: the letter links and its other links with their devices,
// and each known volume without a link as a point of its own.
std::vector<MountPoint> AllPoints(Manager& m) {
  std::vector<MountPoint> points;
  std::vector<std::u16string> links;
  // The 26 letter links are always probed by name, so letter links made outside this manager are
  // reported too.
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) links.push_back(DatabaseLinkName(letter));
  links.insert(links.end(), m.otherLinks.begin(), m.otherLinks.end());
  for (const std::u16string& link : links) {
    // A name with no symbolic link is skipped. So is a link whose target answers no unique-id
    // query.
    const std::optional<std::u16string> target = LinkTarget(link);
    if (!target) continue;
    MountPoint point{link, {}, *target};
    // A remembered unique id is used without asking the device again.
    if (auto id = KnownUniqueId(m, *target)) {
      point.uniqueId = *id;
    } else if (!NT_SUCCESS(QueryUniqueId(*target, &point.uniqueId))) {
      continue;  // not a volume
    }
    points.push_back(std::move(point));
  }
  // Remembered volumes that no link points to are reported with an empty link name. A volume
  // linked only as C: gives one point, while an unlinked volume gives a point like {"", id,
  // device}.
  for (const auto& [name, id] : m.volumes) {
    const bool linked = std::any_of(points.begin(), points.end(),
                                    [&](const MountPoint& p) { return EqualsIgnoreCase(p.deviceName, name); });
    if (!linked) points.push_back({u"", id, name});
  }
  return points;
}

bool Matches(const MountPoint& point, const MountPoint& criteria) {
  // An empty criteria field matches anything, so all-empty criteria match every point. A point
  // without a link fails once a link name is asked for.
  if (!criteria.symbolicLinkName.empty() &&
      (point.symbolicLinkName.empty() || !SameLink(point.symbolicLinkName, criteria.symbolicLinkName))) {
    return false;
  }
  if (!criteria.uniqueId.empty() && point.uniqueId != criteria.uniqueId) return false;
  if (!criteria.deviceName.empty() && !EqualsIgnoreCase(point.deviceName, criteria.deviceName)) return false;
  return true;
}

std::vector<std::uint8_t> PointsReply(const std::vector<MountPoint>& points) {
  // The reply starts with its total size at offset 0 and the count at 4. All fixed entries come
  // next, and then each entry's link, unique id and device name are appended in that order.
  std::vector<std::uint8_t> reply(MOUNTMGR_MOUNT_POINTS_HEADER_SIZE + points.size() * MOUNTMGR_MOUNT_POINT_SIZE);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t head = MOUNTMGR_MOUNT_POINTS_HEADER_SIZE + i * MOUNTMGR_MOUNT_POINT_SIZE;
    const std::vector<std::uint8_t> device = StringBytes(points[i].deviceName);
    const std::vector<std::uint8_t> link = StringBytes(points[i].symbolicLinkName);
    AppendPart(&reply, head + 0, link.data(), link.size());
    AppendPart(&reply, head + 8, points[i].uniqueId.data(), points[i].uniqueId.size());
    AppendPart(&reply, head + 16, device.data(), device.size());
  }
  le::Put32(reply.data(), static_cast<std::uint32_t>(reply.size()));
  le::Put32(reply.data() + 4, static_cast<std::uint32_t>(points.size()));
  return reply;
}

// Writes a MOUNTMGR_MOUNT_POINTS reply; a buffer too small for all of it gets the size
// and count only, with STATUS_BUFFER_OVERFLOW.
NTSTATUS WritePoints(const std::vector<MountPoint>& points, std::uint8_t* out, std::uint32_t outputLength,
                     std::uint64_t* information) {
  // A buffer below the minimum gets an error and nothing written.
  if (outputLength < MOUNTMGR_MOUNT_POINTS_MINIMUM_SIZE) return STATUS_INVALID_PARAMETER;
  const std::vector<std::uint8_t> reply = PointsReply(points);
  // When everything does not fit, only the header is copied. It carries the total size the caller
  // needs for a retry, and the count.
  if (reply.size() > outputLength) {
    std::memcpy(out, reply.data(), MOUNTMGR_MOUNT_POINTS_HEADER_SIZE);
    *information = MOUNTMGR_MOUNT_POINTS_HEADER_SIZE;
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(out, reply.data(), reply.size());
  *information = reply.size();
  return STATUS_SUCCESS;
}

NTSTATUS ReadCriteria(const std::uint8_t* in, std::uint32_t inputLength, MountPoint* criteria) {
  // The criteria are one fixed entry whose part offsets count from the start of the input.
  if (inputLength < MOUNTMGR_MOUNT_POINT_SIZE) return STATUS_INVALID_PARAMETER;
  return ReadMountPoint(in, inputLength, in, criteria) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CreateLink(std::u16string_view linkName, std::u16string_view deviceName) {
  UNICODE_STRING link = UnicodeStringOver(linkName);
  UNICODE_STRING target = UnicodeStringOver(deviceName);
  return IoCreateSymbolicLink(&link, &target);
}

// ---- Requests ------------------------------------------------------------------------------------

NTSTATUS CreatePoint(Manager& m, const std::uint8_t* in, std::uint32_t inputLength) {
  if (inputLength < MOUNTMGR_CREATE_POINT_INPUT_SIZE) return STATUS_INVALID_PARAMETER;
  // All four fields are 16 bits wide, so the sums below cannot overflow 32 bits.
  const std::uint32_t linkOffset = le::Get16(in + 0);
  const std::uint32_t linkLength = le::Get16(in + 2);
  const std::uint32_t deviceOffset = le::Get16(in + 4);
  const std::uint32_t deviceLength = le::Get16(in + 6);
  // Empty link or device names are rejected.
  if (linkOffset + linkLength > inputLength || deviceOffset + deviceLength > inputLength || linkLength == 0 ||
      deviceLength == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::u16string linkName = GetString(in + linkOffset, linkLength);
  const std::u16string deviceName = GetString(in + deviceOffset, deviceLength);
  std::vector<std::uint8_t> uniqueId;
  // The target must answer a unique-id query, which means it is a volume, before any link is made.
  NTSTATUS status = QueryUniqueId(deviceName, &uniqueId);
  if (!NT_SUCCESS(status)) return status;
  // An existing link is left alone. It counts as success when it already points at this device and
  // as a collision otherwise.
  if (const std::optional<std::u16string> target = LinkTarget(linkName)) {
    return EqualsIgnoreCase(*target, deviceName) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
  }
  status = CreateLink(linkName, deviceName);
  if (!NT_SUCCESS(status)) return status;
  // The volume is remembered only once its link exists.
  Remember(m, deviceName, uniqueId);
  // A letter link is stored under "\DosDevices\X:" whatever form the caller used. When the
  // database cannot be written, the new link is deleted so the link and the database stay in step.
  // The volume stays remembered.
  if (const char16_t letter = LetterOfLink(linkName)) {
    Database database;
    status = database.Status();
    if (NT_SUCCESS(status)) status = database.Write(DatabaseLinkName(letter), uniqueId);
    if (!NT_SUCCESS(status)) {
      UNICODE_STRING link = UnicodeStringOver(linkName);
      IoDeleteSymbolicLink(&link);
      return status;
    }
  } else {
    m.otherLinks.push_back(linkName);
  }
  return STATUS_SUCCESS;
}

NTSTATUS DeletePoints(Manager& m, const std::uint8_t* in, std::uint32_t inputLength, std::uint8_t* out,
                      std::uint32_t outputLength, std::uint64_t* information) {
  MountPoint criteria;
  NTSTATUS status = ReadCriteria(in, inputLength, &criteria);
  if (!NT_SUCCESS(status)) return status;
  // The database opens before anything is removed, so a failure here deletes nothing.
  Database database;
  if (!NT_SUCCESS(database.Status())) return database.Status();
  std::vector<MountPoint> deleted;
  for (const MountPoint& point : AllPoints(m)) {
    if (Matches(point, criteria)) deleted.push_back(point);
  }
  if (deleted.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The points go even when the reply does not fit: a caller that wants no reply data
  // sends a small buffer and does not look at the overflow.
  for (const MountPoint& point : deleted) {
    // A point without a link (a remembered volume with no link) is reported but nothing is removed
    // for it, and the volume stays remembered.
    if (!point.symbolicLinkName.empty()) {
      UNICODE_STRING link = UnicodeStringOver(point.symbolicLinkName);
      IoDeleteSymbolicLink(&link);
      // For a non-letter link there is no value with this name, and the delete's result is not
      // checked.
      database.Delete(point.symbolicLinkName);
      std::erase_if(m.otherLinks, [&](const std::u16string& l) { return SameLink(l, point.symbolicLinkName); });
    }
  }
  return WritePoints(deleted, out, outputLength, information);
}

NTSTATUS DeleteDatabasePoints(Manager& m, const std::uint8_t* in, std::uint32_t inputLength, std::uint8_t* out,
                              std::uint32_t outputLength, std::uint64_t* information) {
  MountPoint criteria;
  NTSTATUS status = ReadCriteria(in, inputLength, &criteria);
  if (!NT_SUCCESS(status)) return status;
  Database database;
  if (!NT_SUCCESS(database.Status())) return database.Status();
  std::optional<std::vector<std::uint8_t>> deviceId;
  // A device name in the criteria is matched through the volume's remembered unique id. A device
  // never remembered matches no value, so the reply is STATUS_OBJECT_NAME_NOT_FOUND.
  if (!criteria.deviceName.empty()) deviceId = KnownUniqueId(m, criteria.deviceName);
  std::vector<MountPoint> deleted;
  for (const DatabaseValue& value : database.Values()) {
    if (!criteria.symbolicLinkName.empty() && !SameLink(value.name, criteria.symbolicLinkName)) continue;
    if (!criteria.uniqueId.empty() && value.uniqueId != criteria.uniqueId) continue;
    if (!criteria.deviceName.empty() && (!deviceId || *deviceId != value.uniqueId)) continue;
    // Only registry values go; the links themselves stay, and the reply carries an empty device
    // name.
    deleted.push_back({value.name, value.uniqueId, u""});
  }
  if (deleted.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  for (const MountPoint& point : deleted) database.Delete(point.symbolicLinkName);
  return WritePoints(deleted, out, outputLength, information);
}

NTSTATUS QueryPoints(Manager& m, const std::uint8_t* in, std::uint32_t inputLength, std::uint8_t* out,
                     std::uint32_t outputLength, std::uint64_t* information) {
  MountPoint criteria;
  NTSTATUS status = ReadCriteria(in, inputLength, &criteria);
  if (!NT_SUCCESS(status)) return status;
  std::vector<MountPoint> found;
  for (MountPoint& point : AllPoints(m)) {
    if (Matches(point, criteria)) found.push_back(std::move(point));
  }
  if (found.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  return WritePoints(found, out, outputLength, information);
}

// A volume arrives: it gets the letters the database holds for its unique id, or, with
// none there, its suggested letter when that letter is free.
NTSTATUS VolumeArrival(Manager& m, const std::uint8_t* in, std::uint32_t inputLength) {
  if (inputLength < MOUNTDEV_NAME_HEADER_SIZE) return STATUS_INVALID_PARAMETER;
  const std::uint16_t length = le::Get16(in);
  // The input is a name record: a 16-bit byte length, then the device name. Empty names and
  // lengths past the input are rejected.
  if (length == 0 || length > inputLength - MOUNTDEV_NAME_HEADER_SIZE) return STATUS_INVALID_PARAMETER;
  const std::u16string deviceName = GetString(in + MOUNTDEV_NAME_HEADER_SIZE, length);
  std::vector<std::uint8_t> uniqueId;
  NTSTATUS status = QueryUniqueId(deviceName, &uniqueId);
  if (!NT_SUCCESS(status)) return status;
  // The volume is remembered even when the database cannot be opened below.
  Remember(m, deviceName, uniqueId);
  Database database;
  if (!NT_SUCCESS(database.Status())) return database.Status();
  const std::vector<DatabaseValue> values = database.Values();
  bool inDatabase = false;
  for (const DatabaseValue& value : values) {
    if (value.uniqueId != uniqueId || !LetterOfLink(value.name)) continue;
    inDatabase = true;
    // Every letter the database holds for this unique id is linked, unless that name already has a
    // link.
    if (!LinkTarget(value.name)) CreateLink(value.name, deviceName);  // a letter held by another stays with it
  }
  // A volume with any letter in the database never gets a suggested letter, even when all its
  // letters were held by others.
  if (inDatabase) return STATUS_SUCCESS;
  std::u16string suggested;
  // A volume that suggests nothing, or fails the query, simply stays without a letter; arrival
  // still succeeds.
  if (!NT_SUCCESS(QuerySuggestedLinkName(deviceName, &suggested))) return STATUS_SUCCESS;
  const char16_t letter = LetterOfLink(suggested);
  // The suggestion must name a letter link, and that name must have no link now.
  if (!letter || LinkTarget(suggested)) return STATUS_SUCCESS;
  // A letter recorded for another volume is not given away, even when no link holds it at the
  // moment. That volume gets it back when it arrives.
  const bool claimed = std::any_of(values.begin(), values.end(),
                                   [&](const DatabaseValue& v) { return LetterOfLink(v.name) == letter; });
  if (claimed) return STATUS_SUCCESS;
  // The result of the database write is not checked, so the new link stays even if the write
  // fails.
  if (NT_SUCCESS(CreateLink(suggested, deviceName))) database.Write(DatabaseLinkName(letter), uniqueId);
  return STATUS_SUCCESS;
}

NTSTATUS Control(Manager& m, IRP* irp, const IO_STACK_LOCATION* stack) {
  const std::uint32_t inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const std::uint32_t outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Buffered requests share one buffer: the input is copied before the reply is written.
  const auto* buffer = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Copied first because `out` points at the same buffer, and writing the reply would overwrite
  // the input. A null buffer gives an empty input.
  const std::vector<std::uint8_t> input(buffer, buffer + (buffer ? inputLength : 0));
  auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  std::uint64_t* information = &irp->IoStatus.Information;
  // Taken after the copy and held until the handler returns.
  std::lock_guard guard(m.lock);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTMGR_CREATE_POINT:
      return CreatePoint(m, input.data(), inputLength);
    case IOCTL_MOUNTMGR_DELETE_POINTS:
      return DeletePoints(m, input.data(), inputLength, out, outputLength, information);
    case IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY:
      return DeleteDatabasePoints(m, input.data(), inputLength, out, outputLength, information);
    case IOCTL_MOUNTMGR_QUERY_POINTS:
      return QueryPoints(m, input.data(), inputLength, out, outputLength, information);
    case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION:
      return VolumeArrival(m, input.data(), inputLength);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Information starts at zero so that requests without a reply report no bytes.
  irp->IoStatus.Information = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // Create, cleanup and close requests complete with success and do nothing else.
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) status = Control(TheManager(), irp, stack);
  // Failures report no bytes, except STATUS_BUFFER_OVERFLOW, which keeps the header size so the
  // caller can read the total size needed.
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = 0;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // All four major functions share the one dispatch routine.
  for (const std::uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
    driver->MajorFunction[major] = Dispatch;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS MountMgrStart() {
  Manager& m = TheManager();
  // A second start while running does nothing and succeeds.
  if (m.driver) return STATUS_SUCCESS;
  NTSTATUS status = IoCreateDriver(u"MountMgr", DriverEntry, nullptr, &m.driver);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name = UnicodeStringOver(kMountPointManagerName);
  // A protected DACL granting generic all access to Local System and to the built-in
  // Administrators only.
  UNICODE_STRING security = UnicodeStringOver(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  status = IoCreateDeviceSecure(m.driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, false, &security,
                                &m.device);
  if (!NT_SUCCESS(status)) {
    // When the device cannot be made, the driver is unloaded and m.driver cleared, so a later
    // start tries again from scratch.
    IoUnloadDriver(m.driver);
    m.driver = nullptr;
    return status;
  }
  // Requests can reach the device only once the initializing flag is cleared.
  m.device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void MountMgrStop() {
  Manager& m = TheManager();
  if (!m.driver) return;
  // The device goes before its driver is unloaded.
  IoDeleteDevice(m.device);
  IoUnloadDriver(m.driver);
  m.device = nullptr;
  m.driver = nullptr;
  // Only the in-memory lists are cleared; the links made and the registry values are left as they
  // are.
  std::lock_guard guard(m.lock);
  m.volumes.clear();
  m.otherLinks.clear();
}
