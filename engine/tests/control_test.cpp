/*
 * Drives the engine's control requests by filling little-endian input buffers and passing them to
 * the fixture's Send, then checks the returned status, the reported reply length and the bytes
 * written back. A table of malformed requests must each fail with its own status, report no reply
 * bytes and leave no volume. The remaining tests create memory volumes with the fixture helpers
 * and check query replies, size probes, handle checks, properties, format, paging-file refusal and
 * event registration. Each created volume is unmounted, and each VolumeValidate is matched by a
 * VolumeRelease.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/tests/engine_test_support.h"
#include "platform/kernel/ps.h"

namespace {

using namespace enginetest;

// A 64-bit value given to no volume; every handle check must turn it away.
constexpr std::uint64_t kBogus = 0x1234567890ABCDEFull;

// One malformed request and the status it must produce; noBuffer sends the request without a
// buffer at all.
struct MalformedCase {
  const char* what;
  std::uint32_t code;
  std::vector<std::uint8_t> input;
  // May differ from input.size(); in the inexact cases it is one or two bytes more than the bytes
  // that are meaningful.
  std::uint32_t inputLength;
  std::uint32_t outputLength;
  bool noBuffer;
  NTSTATUS status;
};

// Zero-filled buffer, so every field not set afterwards reads as 0.
std::vector<std::uint8_t> Bytes(std::uint32_t length) { return std::vector<std::uint8_t>(length); }

// Takes the vector by value and returns the changed copy, so calls nest and a shared base such as
// createImage below stays unchanged; at + 2 must lie inside the vector.
std::vector<std::uint8_t> WithLe16(std::vector<std::uint8_t> in, std::size_t at, std::uint16_t value) {
  le::Put16(in.data() + at, value);
  return in;
}

// Same as WithLe16 for a 32-bit field; at + 4 must lie inside the vector.
std::vector<std::uint8_t> WithLe32(std::vector<std::uint8_t> in, std::size_t at, std::uint32_t value) {
  le::Put32(in.data() + at, value);
  return in;
}

// Same as WithLe16 for a 64-bit field; at + 8 must lie inside the vector.
std::vector<std::uint8_t> WithLe64(std::vector<std::uint8_t> in, std::size_t at, std::uint64_t value) {
  le::Put64(in.data() + at, value);
  return in;
}

// Each base buffer is valid except for the one fault a case adds, so the expected status comes
// from that fault alone.
std::vector<MalformedCase> MalformedCases() {
  const auto memory = MemoryVolumeInput({});
  MemoryVolumeShape noMemoryFlag;
  noMemoryFlag.mountFlags = 0;
  // 26 bytes with algorithm 1 at offset 0 and the 16-bit length 2 at offset 22; the cases treat 26
  // as exact (24 plus 2), since 23 is too short and 27 is inexact. The field the "kind 0" case
  // names is left zero, so that case sends this buffer unchanged.
  const auto createImage = WithLe32(WithLe16(Bytes(26), 22, 2), 0, 1);
  // 12 bytes with the 16-bit value 2 at offset 6, which the cases treat as the exact length: 14 is
  // inexact and 9 is too short.
  const auto mount = WithLe16(Bytes(12), 6, 2);
  const std::uint32_t memorySize = static_cast<std::uint32_t>(memory.size());
  return {
      {"create image: too short", IOCTL_ENGINE_CREATE_IMAGE, Bytes(23), 23, 4, false, STATUS_INVALID_BUFFER_SIZE},
      {"create image: reply not 4", IOCTL_ENGINE_CREATE_IMAGE, createImage, 26, 16, false, STATUS_BUFFER_TOO_SMALL},
      {"create image: no buffer", IOCTL_ENGINE_CREATE_IMAGE, createImage, 26, 4, true, STATUS_INVALID_PARAMETER},
      {"create image: inexact", IOCTL_ENGINE_CREATE_IMAGE, createImage, 27, 4, false, STATUS_INVALID_BUFFER_SIZE},
      {"create image: path length 1", IOCTL_ENGINE_CREATE_IMAGE, WithLe16(Bytes(25), 22, 1), 25, 4, false,
       STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"create image: algorithm 0", IOCTL_ENGINE_CREATE_IMAGE, WithLe32(createImage, 0, 0), 26, 4, false,
       STATUS_INVALID_PARAMETER},
      {"create image: kind 0", IOCTL_ENGINE_CREATE_IMAGE, createImage, 26, 4, false, STATUS_INVALID_PARAMETER},
      {"mount: reply not 16", IOCTL_ENGINE_MOUNT_IMAGE, mount, 12, 15, false, STATUS_INVALID_BUFFER_SIZE},
      {"mount: too short", IOCTL_ENGINE_MOUNT_IMAGE, Bytes(9), 9, 16, false, STATUS_INVALID_BUFFER_SIZE},
      {"mount: no buffer", IOCTL_ENGINE_MOUNT_IMAGE, mount, 12, 16, true, STATUS_INVALID_PARAMETER},
      {"mount: inexact", IOCTL_ENGINE_MOUNT_IMAGE, mount, 14, 16, false, STATUS_INVALID_PARAMETER},
      {"mount: memory flag", IOCTL_ENGINE_MOUNT_IMAGE, WithLe32(mount, 0, VV_MOUNT_MEMORY), 12, 16, false,
       STATUS_INVALID_PARAMETER},
      {"memory: reply not 16", IOCTL_ENGINE_CREATE_MEMORY_VOLUME, memory, memorySize, 17, false,
       STATUS_INVALID_BUFFER_SIZE},
      {"memory: too short", IOCTL_ENGINE_CREATE_MEMORY_VOLUME, Bytes(35), 35, 16, false, STATUS_INVALID_BUFFER_SIZE},
      {"memory: no buffer", IOCTL_ENGINE_CREATE_MEMORY_VOLUME, memory, memorySize, 16, true, STATUS_INVALID_PARAMETER},
      {"memory: inexact", IOCTL_ENGINE_CREATE_MEMORY_VOLUME, memory, memorySize + 1, 16, false,
       STATUS_INVALID_USER_BUFFER},
      {"memory: memory flag missing", IOCTL_ENGINE_CREATE_MEMORY_VOLUME, MemoryVolumeInput(noMemoryFlag), memorySize,
       16, false, STATUS_INVALID_PARAMETER},
      {"unmount: too short", IOCTL_ENGINE_UNMOUNT, Bytes(9), 9, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"unmount: too long", IOCTL_ENGINE_UNMOUNT, Bytes(11), 11, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"unmount: no buffer", IOCTL_ENGINE_UNMOUNT, Bytes(10), 10, 0, true, STATUS_INVALID_USER_BUFFER},
      {"unmount: bad handle", IOCTL_ENGINE_UNMOUNT, HandleInput(kBogus, 10), 10, 0, false, STATUS_INVALID_HANDLE},
      {"save: too short", IOCTL_ENGINE_SAVE_IMAGE, Bytes(15), 15, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"save: no buffer", IOCTL_ENGINE_SAVE_IMAGE, Bytes(16), 16, 0, true, STATUS_INVALID_USER_BUFFER},
      {"save: inexact", IOCTL_ENGINE_SAVE_IMAGE, WithLe16(Bytes(16), 12, 4), 16, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"save: path length 1", IOCTL_ENGINE_SAVE_IMAGE, WithLe16(Bytes(17), 12, 1), 17, 0, false,
       STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"save: bad handle", IOCTL_ENGINE_SAVE_IMAGE, HandleInput(kBogus, 16), 16, 0, false, STATUS_INVALID_HANDLE},
      {"device name: too short", IOCTL_ENGINE_GET_DEVICE_NAME, Bytes(7), 7, 64, false, STATUS_INVALID_BUFFER_SIZE},
      {"device name: no buffer", IOCTL_ENGINE_GET_DEVICE_NAME, Bytes(8), 8, 64, true, STATUS_INVALID_USER_BUFFER},
      {"device name: bad handle", IOCTL_ENGINE_GET_DEVICE_NAME, HandleInput(kBogus), 8, 64, false,
       STATUS_INVALID_HANDLE},
      {"notify: 8 bytes from a 64-bit caller", IOCTL_ENGINE_REGISTER_NOTIFY, Bytes(8), 8, 0, false,
       STATUS_INVALID_BUFFER_SIZE},
      {"notify: no buffer", IOCTL_ENGINE_REGISTER_NOTIFY, Bytes(16), 16, 0, true, STATUS_INVALID_USER_BUFFER},
      {"notify: thread handle 0", IOCTL_ENGINE_REGISTER_NOTIFY, Bytes(16), 16, 0, false, STATUS_INVALID_PARAMETER},
      {"query: too long", IOCTL_ENGINE_QUERY_VOLUME, Bytes(9), 9, 100, false, STATUS_INVALID_BUFFER_SIZE},
      {"query: reply not 100", IOCTL_ENGINE_QUERY_VOLUME, Bytes(8), 8, 99, false, STATUS_BUFFER_TOO_SMALL},
      {"query: no buffer", IOCTL_ENGINE_QUERY_VOLUME, Bytes(8), 8, 100, true, STATUS_INVALID_USER_BUFFER},
      {"query: bad handle", IOCTL_ENGINE_QUERY_VOLUME, HandleInput(kBogus), 8, 100, false, STATUS_INVALID_HANDLE},
      {"link: too short", IOCTL_ENGINE_LINK, Bytes(79), 79, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"link: no buffer", IOCTL_ENGINE_LINK, Bytes(80), 80, 0, true, STATUS_INVALID_USER_BUFFER},
      {"link: unknown operation", IOCTL_ENGINE_LINK, WithLe32(Bytes(80), 11, 4), 80, 0, false,
       STATUS_INVALID_DEVICE_REQUEST},
      {"link: bad handle", IOCTL_ENGINE_LINK, WithLe64(WithLe32(Bytes(80), 11, 1), 15, kBogus), 80, 0, false,
       STATUS_INVALID_HANDLE},
      {"link: foreign logon session", IOCTL_ENGINE_LINK, WithLe64(WithLe32(Bytes(80), 11, 3), 2, 0x77777), 80, 0,
       false, STATUS_ACCESS_DENIED},
      {"image path: too long", IOCTL_ENGINE_GET_IMAGE_PATH, Bytes(9), 9, 64, false, STATUS_INVALID_BUFFER_SIZE},
      {"image path: no buffer", IOCTL_ENGINE_GET_IMAGE_PATH, Bytes(8), 8, 64, true, STATUS_INVALID_USER_BUFFER},
      {"image path: bad handle", IOCTL_ENGINE_GET_IMAGE_PATH, HandleInput(kBogus), 8, 64, false, STATUS_INVALID_HANDLE},
      {"properties: too short", IOCTL_ENGINE_SET_PROPERTIES, Bytes(15), 15, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"properties: no buffer", IOCTL_ENGINE_SET_PROPERTIES, Bytes(16), 16, 0, true, STATUS_INVALID_USER_BUFFER},
      {"properties: bad handle", IOCTL_ENGINE_SET_PROPERTIES, HandleInput(kBogus, 16), 16, 0, false,
       STATUS_INVALID_HANDLE},
      {"add auto: too short", IOCTL_ENGINE_ADD_AUTO_VOLUME, Bytes(94), 94, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"add auto: no buffer", IOCTL_ENGINE_ADD_AUTO_VOLUME, Bytes(95), 95, 0, true, STATUS_INVALID_USER_BUFFER},
      {"add auto: inexact", IOCTL_ENGINE_ADD_AUTO_VOLUME, WithLe16(Bytes(97), 28, 4), 97, 0, false,
       STATUS_INVALID_BUFFER_SIZE},
      {"delete auto: too long", IOCTL_ENGINE_DELETE_AUTO_VOLUME, Bytes(3), 3, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"delete auto: no buffer", IOCTL_ENGINE_DELETE_AUTO_VOLUME, Bytes(2), 2, 0, true, STATUS_INVALID_USER_BUFFER},
      {"format: too short", IOCTL_ENGINE_FORMAT, Bytes(21), 21, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"format: no buffer", IOCTL_ENGINE_FORMAT, Bytes(22), 22, 0, true, STATUS_INVALID_USER_BUFFER},
      {"format: inexact", IOCTL_ENGINE_FORMAT, WithLe16(Bytes(22), 16, 3), 22, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"format: bad handle", IOCTL_ENGINE_FORMAT, WithLe64(Bytes(22), 4, kBogus), 22, 0, false, STATUS_INVALID_HANDLE},
      {"flush: too long", IOCTL_ENGINE_SET_FLUSH_STATE, Bytes(17), 17, 0, false, STATUS_INVALID_BUFFER_SIZE},
      {"flush: no buffer", IOCTL_ENGINE_SET_FLUSH_STATE, Bytes(16), 16, 0, true, STATUS_INVALID_USER_BUFFER},
      {"flush: bad handle", IOCTL_ENGINE_SET_FLUSH_STATE, HandleInput(kBogus, 16), 16, 0, false, STATUS_INVALID_HANDLE},
      {"unknown code below", 0x222000, Bytes(16), 16, 16, false, STATUS_INVALID_DEVICE_REQUEST},
      {"unknown code above", 0x22204C, Bytes(16), 16, 16, false, STATUS_INVALID_DEVICE_REQUEST},
      {"other device type", 0x2D2004, Bytes(24), 24, 4, false, STATUS_INVALID_DEVICE_REQUEST},
  };
}

using ControlTest = EngineFixture;

// The copy keeps each case's bytes intact in the table, because Send is handed the buffer the
// engine writes into.
TEST_F(ControlTest, MalformedRequestsFailWithTheirStatusAndReplyNothing) {
  for (const MalformedCase& c : MalformedCases()) {
    std::vector<std::uint8_t> buffer = c.input;
    const Reply reply = Send(c.code, buffer, c.inputLength, c.outputLength, c.noBuffer);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.information, 0u) << c.what;
  }
  // No malformed request may leave a volume behind, even one that got past its first checks.
  EXPECT_EQ(VolumeCount(), 0u);
}

// The status is the request's NTSTATUS and result is the engine's image result code. Failures that
// are not about the image, such as algorithm 0 or the emulated disk, still report IMAGE_RESULT_OK,
// and no case may return a handle.
TEST_F(ControlTest, CreateOutcomesAreReportedInTheReply) {
  struct Case {
    const char* what;
    MemoryVolumeShape shape;
    NTSTATUS status;
    std::uint32_t result;
  };
  MemoryVolumeShape algorithm0;
  algorithm0.algorithm = 0;
  MemoryVolumeShape path1;
  // A single byte, which cannot hold even one UTF-16 unit.
  path1.path = {'x'};
  MemoryVolumeShape withPath;
  // UTF-16LE for a backslash and an x, a syntactically valid path that names no existing object.
  withPath.path = {'\\', 0, 'x', 0};
  MemoryVolumeShape unknownAlgorithm;
  unknownAlgorithm.algorithm = 9;
  MemoryVolumeShape oddSize;
  // 1000 is not a multiple of 512 (1000 = 512 + 488), so the block-size check rejects it.
  oddSize.size = 1000;
  MemoryVolumeShape disk;
  disk.mountFlags |= VV_MOUNT_DISK;
  const Case cases[] = {
      {"algorithm 0", algorithm0, STATUS_INVALID_PARAMETER, IMAGE_RESULT_OK},
      {"path length 1", path1, STATUS_OBJECT_PATH_SYNTAX_BAD, IMAGE_RESULT_OPEN_FAILED},
      {"image path naming nothing", withPath, STATUS_OBJECT_NAME_NOT_FOUND, IMAGE_RESULT_OPEN_FAILED},
      {"unknown algorithm", unknownAlgorithm, STATUS_INVALID_PARAMETER, IMAGE_RESULT_UNKNOWN_ALGORITHM},
      {"size not a sector multiple", oddSize, STATUS_INVALID_PARAMETER, IMAGE_RESULT_BAD_BLOCK_SIZE},
      {"emulated disk: bus later", disk, STATUS_NOT_IMPLEMENTED, IMAGE_RESULT_OK},
  };
  for (const Case& c : cases) {
    const MountInformation info = CreateMemoryVolume(c.shape);
    EXPECT_EQ(info.status, c.status) << c.what;
    EXPECT_EQ(info.result, c.result) << c.what;
    EXPECT_EQ(info.handle, 0u) << c.what;
  }
  EXPECT_EQ(VolumeCount(), 0u);
}

// The buffers carry a 0xAB-filled password, and the engine must clear it whether it creates the
// volume, rejects a field or rejects the missing memory flag.
TEST_F(ControlTest, PasswordBearingInputsAreZeroedOnEveryPath) {
  MemoryVolumeShape made;
  made.password = std::vector<std::uint8_t>(10, 0xAB);
  MemoryVolumeShape refused = made;
  refused.algorithm = 0;
  MemoryVolumeShape noMemoryFlag = made;
  noMemoryFlag.mountFlags = 0;
  std::uint64_t handle = 0;
  for (const MemoryVolumeShape* shape : {&made, &refused, &noMemoryFlag}) {
    std::vector<std::uint8_t> buffer = MemoryVolumeInput(*shape);
    const auto length = static_cast<std::uint32_t>(buffer.size());
    Send(IOCTL_ENGINE_CREATE_MEMORY_VOLUME, buffer, length, 16);
    // The first 16 bytes hold the reply; everything after them, password included, must come back
    // zero.
    for (std::uint32_t i = 16; i < length; ++i) ASSERT_EQ(buffer[i], 0) << i;
    // The reply puts the new handle at offset 4; only the accepted shape produces one, and it is
    // unmounted at the end.
    if (shape == &made) handle = le::Get64(buffer.data() + 4);
  }
  std::vector<std::uint8_t> mount = WithLe16(WithLe16(Bytes(16), 4, 4), 6, 2);
  std::fill(mount.begin() + 8, mount.end(), 0xAB);
  Send(IOCTL_ENGINE_MOUNT_IMAGE, mount, 16, 16);
  for (std::size_t i = 16; i < mount.size(); ++i) ASSERT_EQ(mount[i], 0) << i;
  // The path field is all zero, so opening the image fails and offset 12 carries
  // IMAGE_RESULT_OPEN_FAILED.
  EXPECT_EQ(le::Get32(mount.data() + 12), IMAGE_RESULT_OPEN_FAILED);
  // The 16-bit values 2 at offset 22 and 4 at offset 5 account for the six bytes after offset 24,
  // so 30 is exact. The bytes from 24 on are then filled with 0xAB.
  std::vector<std::uint8_t> image = WithLe32(WithLe16(WithLe16(Bytes(30), 22, 2), 5, 4), 0, 1);
  std::fill(image.begin() + 24, image.end(), 0xAB);
  image[4] = 1;
  Send(IOCTL_ENGINE_CREATE_IMAGE, image, 30, 4);
  // The whole buffer, header and 4-byte reply included, must come back zero.
  EXPECT_EQ(image, Bytes(30));
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
}

// A 64 MiB volume that is removable and read-only; its flags must appear both in the query reply
// and on the device object.
TEST_F(ControlTest, QueryReportsTheNewVolume) {
  const std::uint64_t handle = CreateVolume(64 << 20, VV_MOUNT_REMOVABLE | VV_MOUNT_READ_ONLY);
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(Query(handle, &reply), STATUS_SUCCESS);
  const std::uint32_t state = le::Get32(reply.data());
  EXPECT_EQ(state, VS_MOUNTED | VS_WORKER_RUNNING | VS_MEMORY | VS_REMOVABLE | VS_READ_ONLY);
  // Offset 4 is the properties value (compare the properties test below), 0 for a new volume;
  // offset 8 is the size in bytes.
  EXPECT_EQ(le::Get32(reply.data() + 4), 0u);
  EXPECT_EQ(le::Get64(reply.data() + 8), 64u << 20);
  EXPECT_EQ(le::Get32(reply.data() + 18), ALG_NULL);
  EXPECT_EQ(le::Get32(reply.data() + 22), 1u);
  EXPECT_EQ(le::Get32(reply.data() + 26), 1u);
  EXPECT_EQ(le::Get32(reply.data() + 43), 0u);
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->geometry.Cylinders, 8);
  EXPECT_EQ(volume->geometry.MediaType, RemovableMedia);
  EXPECT_EQ(volume->geometry.BytesPerSector, 512u);
  DEVICE_OBJECT* device = volume->device.load();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Characteristics & (FILE_READ_ONLY_DEVICE | FILE_REMOVABLE_MEDIA),
            FILE_READ_ONLY_DEVICE | FILE_REMOVABLE_MEDIA);
  EXPECT_EQ(device->DeviceType, FILE_DEVICE_DISK);
  // The flag must be cleared once creation finishes, or the device would not accept I/O.
  EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
  VolumeRelease(volume);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
}

// A probe with output length 0 must report the needed size without touching the buffer, which is
// prefilled with 0xCC to show any write.
TEST_F(ControlTest, SizeProbesWriteNothing) {
  const std::uint64_t first = CreateVolume();
  const std::uint64_t second = CreateVolume();
  // Enumeration: the probe answers the size only.
  std::vector<std::uint8_t> buffer(64, 0xCC);
  Reply reply = Send(IOCTL_ENGINE_ENUM_VOLUMES, buffer, 0, 0);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // Two volumes at 8 bytes per handle give 16, in creation order.
  EXPECT_EQ(reply.information, 16u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xCC));
  EXPECT_EQ(Send(IOCTL_ENGINE_ENUM_VOLUMES, buffer, 0, 15).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xCC));
  EXPECT_EQ(Send(IOCTL_ENGINE_ENUM_VOLUMES, buffer, 0, 16, true).status, STATUS_INVALID_USER_BUFFER);
  reply = Send(IOCTL_ENGINE_ENUM_VOLUMES, buffer, 0, 16);
  EXPECT_EQ(reply.information, 16u);
  EXPECT_EQ(le::Get64(buffer.data()), first);
  EXPECT_EQ(le::Get64(buffer.data() + 8), second);
  // Device name: the probe leaves everything after the handle alone.
  std::vector<std::uint8_t> name = HandleInput(first, 64);
  std::fill(name.begin() + 8, name.end(), 0xCC);
  reply = Send(IOCTL_ENGINE_GET_DEVICE_NAME, name, 8, 0);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  const std::uint64_t needed = reply.information;
  // A 16-bit byte-length prefix plus the UTF-16 name: "\Device\00000000" is 16 units, so 2 + 32 =
  // 34.
  EXPECT_EQ(needed, 2u + 2 * std::u16string(u"\\Device\\00000000").size());
  for (std::size_t i = 8; i < name.size(); ++i) ASSERT_EQ(name[i], 0xCC) << i;
  // Refilled before each send because an earlier send may have written into it.
  name = HandleInput(first, 64);
  EXPECT_EQ(Send(IOCTL_ENGINE_GET_DEVICE_NAME, name, 8, static_cast<std::uint32_t>(needed - 1)).status,
            STATUS_BUFFER_TOO_SMALL);
  name = HandleInput(first, 64);
  reply = Send(IOCTL_ENGINE_GET_DEVICE_NAME, name, 8, 64);
  ASSERT_EQ(reply.information, needed);
  // The prefix is a byte count, halved to get UTF-16 units; the name must resolve to a device
  // object, and the lookup's reference is dropped after the check.
  const std::u16string text(reinterpret_cast<const char16_t*>(name.data() + 2), le::Get16(name.data()) / 2);
  KObject* device = nullptr;
  ASSERT_EQ(ObLookupObject(text, &device), STATUS_SUCCESS);
  EXPECT_EQ(device->Type(), ObjectType::Device);
  device->Dereference();
  // A RAM volume has no image path: success without reply bytes.
  std::vector<std::uint8_t> path = HandleInput(first, 64);
  reply = Send(IOCTL_ENGINE_GET_IMAGE_PATH, path, 8, 64);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 0u);
  EXPECT_EQ(Unmount(first, true, false), STATUS_SUCCESS);
  EXPECT_EQ(Unmount(second, true, false), STATUS_SUCCESS);
}

// Zero, the bogus value, a flipped bit, an offset, the unmasked address and all-ones are all
// rejected. The raw address is rejected because only the masked value works as a handle.
TEST_F(ControlTest, ArbitraryAndStaleHandlesAreInvalid) {
  const std::uint64_t handle = CreateVolume();
  for (const std::uint64_t value : {std::uint64_t{0}, kBogus, handle ^ 8, handle + 0x1000, VolumeUnmask(handle),
                                    ~std::uint64_t{0}}) {
    EXPECT_EQ(Query(value, nullptr), STATUS_INVALID_HANDLE) << value;
  }
  EXPECT_EQ(Query(handle, nullptr), STATUS_SUCCESS);
  // A non-forced unmount returns before the volume is torn down, hence the wait for destruction
  // before testing the stale handle.
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually(EveryVolumeDestroyed));
  // The same address may come back for a new volume; the old one stays invalid until then.
  EXPECT_EQ(Query(handle, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_INVALID_HANDLE);
}

// With 3 at offset 8 and 1 at offset 12 the stored value is 2: bits 0 and 1 set, then bit 0
// cleared. The query reply and the store header must agree.
TEST_F(ControlTest, PropertiesAreSetAndClearedInTheStoreHeader) {
  const std::uint64_t handle = CreateVolume();
  std::vector<std::uint8_t> in = HandleInput(handle, 16);
  le::Put32(in.data() + 8, 3);
  le::Put32(in.data() + 12, 1);
  ASSERT_EQ(Send(IOCTL_ENGINE_SET_PROPERTIES, in, 16, 0).status, STATUS_SUCCESS);
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(Query(handle, &reply), STATUS_SUCCESS);
  EXPECT_EQ(le::Get32(reply.data() + 4), 2u);
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(StorageReadProperties(volume->storage), 2u);
  VolumeRelease(volume);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
}

TEST_F(ControlTest, FormatChecksItsFileSystemTypeAfterTheHandle) {
  const std::uint64_t handle = CreateVolume();
  std::vector<std::uint8_t> in(24);
  le::Put64(in.data() + 4, handle);
  // 5 is not an accepted file system type, and the 16-bit 2 at offset 16 makes 24 the exact length
  // (22 plus 2). Since the handle is valid, INVALID_PARAMETER can only come from the type check.
  le::Put32(in.data() + 12, 5);
  le::Put16(in.data() + 16, 2);
  EXPECT_EQ(Send(IOCTL_ENGINE_FORMAT, in, 24, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
}

TEST_F(ControlTest, PagingFilesRefuseUnmountWithOrWithoutForce) {
  const std::uint64_t handle = CreateVolume();
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  ASSERT_NE(volume, nullptr);
  // A non-zero paging count must block both a plain and a forced unmount and keep the volume
  // mounted.
  volume->pagingCount = 1;
  EXPECT_EQ(Unmount(handle, false, false), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(volume->state.load() & VS_MOUNTED);
  // Cleared before release so the final forced unmount can succeed.
  volume->pagingCount = 0;
  VolumeRelease(volume);
  EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
}

// Both registrations come from the same thread, so the second replaces the routine instead of
// adding an entry. Creating and unmounting one volume then yields created, destroying and
// destroyed events in that order, each carrying the handle.
TEST_F(ControlTest, RegisteredThreadsSeeCreationAndDestruction) {
  EventSink sink;
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  ASSERT_EQ(sink.Register(0x7008), STATUS_SUCCESS);  // replaces the routine
  EXPECT_EQ(VolumeRegistrationCount(), 1u);
  const std::uint64_t handle = CreateVolume();
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return sink.Events().size() == 3; }));
  using Event = std::pair<std::uint32_t, std::uint64_t>;
  EXPECT_EQ(sink.Events(), (std::vector<Event>{{ENGINE_EVENT_CREATED, handle}, {ENGINE_EVENT_DESTROYING, handle},
                                                {ENGINE_EVENT_DESTROYED, handle}}));
  // Registering routine 0 removes the thread's registration.
  ASSERT_EQ(sink.Register(0), STATUS_SUCCESS);
  EXPECT_EQ(VolumeRegistrationCount(), 0u);
  // A thread that is ending loses its registration to the background thread.
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  PsMarkThreadTerminating(sink.thread());
  // The background thread drops the registration only when woken, so the count is polled
  // afterwards.
  VolumeSignalBackground();
  EXPECT_TRUE(Eventually([] { return VolumeRegistrationCount() == 0; }));
}

// A handle to the control device is not a thread, so registration fails with a type mismatch and
// nothing is recorded; the handle is closed before the count check.
TEST_F(ControlTest, RegistrationNeedsAThreadHandle) {
  HANDLE handle = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(EngineControlDevice(), &handle), STATUS_SUCCESS);
  std::vector<std::uint8_t> in(16);
  le::Put64(in.data(), reinterpret_cast<std::uintptr_t>(handle));
  le::Put64(in.data() + 8, 0x7000);
  EXPECT_EQ(Send(IOCTL_ENGINE_REGISTER_NOTIFY, in, 16, 0).status, STATUS_OBJECT_TYPE_MISMATCH);
  ZwClose(handle);
  EXPECT_EQ(VolumeRegistrationCount(), 0u);
}

}  // namespace
