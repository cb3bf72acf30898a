// Helpers for tests of image files: a scratch folder of host files, the create-image,
// mount-image and load requests, and readers and writers of the files' bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/tests/engine_test_support.h"

namespace enginetest {

// One mebibyte, 1 << 20 = 1048576 bytes, which is also the default data size of an ImageShape.
constexpr std::uint64_t kMiB = 1 << 20;

inline std::u16string NtPath(const std::string& hostPath) { return u"\\??\\" + Utf8ToUtf16(hostPath); }

// Serializes UTF-16 units little-endian, low byte first, with no terminator. So u"AB" gives the
// four bytes 41 00 42 00, and an empty view gives an empty vector.
inline std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// Parameters of a create-image request. The defaults ask for a 1 MiB volume image with ALG_NULL,
// file-system type 0, no password, no label and no overwrite.
struct ImageShape {
  std::uint32_t algorithm = ALG_NULL;
  std::uint8_t kind = IMAGE_KIND_VOLUME;
  std::uint64_t dataSize = kMiB;
  bool overwrite = false;
  std::uint32_t fileSystemType = 0;
  std::u16string password;
  std::string label;
};

// The engine with a scratch folder for image files, removed at the end.
class ImageFixture : public EngineFixture {
 protected:
  // Each test gets a fresh folder under /tmp. mkdtemp replaces the XXXXXX inside pattern itself,
  // so pattern then holds the real name.
  void SetUp() override {
    EngineFixture::SetUp();
    char pattern[] = "/tmp/qvimageXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    EngineFixture::TearDown();
    // This runs after the base teardown, and each of the four pool tags must then have no live
    // blocks. The tag is streamed into the message so a failure names it.
    for (const char* tag : {"Ximg", "Xchk", "Xchn", "Xsct"}) EXPECT_EQ(PoolLiveBlocks(Tag(tag)), 0) << tag;
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, error);
  }

  // Path of a file inside the scratch folder, e.g. "own.img" gives dir_ + "/own.img".
  std::string Host(const std::string& name) const { return dir_ + "/" + name; }

  // Builds the fixed input and then appends the path, password and label bytes in that order. The
  // fixed part holds the algorithm at 0 (32 bits), the kind at 4, the password byte length at 5
  // (16 bits), the data size at 7 (64 bits), overwrite at 15, the file-system type at 16 (32
  // bits), the label length at 20 and the path byte length at 22. Lengths are byte counts cut to
  // 16 bits, and the label goes in as its raw bytes.
  NTSTATUS CreateImage(const std::string& name, const ImageShape& shape) {
    const std::vector<std::uint8_t> path = Utf16Bytes(NtPath(Host(name)));
    const std::vector<std::uint8_t> password = Utf16Bytes(shape.password);
    std::vector<std::uint8_t> in(VV_CREATE_IMAGE_INPUT_SIZE);
    le::Put32(in.data(), shape.algorithm);
    in[4] = shape.kind;
    le::Put16(in.data() + 5, static_cast<std::uint16_t>(password.size()));
    le::Put64(in.data() + 7, shape.dataSize);
    in[15] = shape.overwrite;
    le::Put32(in.data() + 16, shape.fileSystemType);
    le::Put16(in.data() + 20, static_cast<std::uint16_t>(shape.label.size()));
    le::Put16(in.data() + 22, static_cast<std::uint16_t>(path.size()));
    in.insert(in.end(), path.begin(), path.end());
    in.insert(in.end(), password.begin(), password.end());
    in.insert(in.end(), shape.label.begin(), shape.label.end());
    const auto length = static_cast<std::uint32_t>(in.size());
    const Reply reply = Send(IOCTL_ENGINE_CREATE_IMAGE, in, length, 4);
    EXPECT_EQ(reply.information, 0u);
    EXPECT_EQ(in, std::vector<std::uint8_t>(length)) << "the input, password included, is zeroed";
    return reply.status;
  }

  // The input is an 8-byte header (flags at 0, password byte length at 4, path byte length at 6),
  // then the path, the password and two zero bytes. The reply comes back in the same buffer:
  // status at 0, handle at 4 (64 bits) and result at 12 (32 bits). Every byte after those 16 must
  // read zero.
  MountInformation Mount(const std::string& name, std::uint32_t mountFlags, std::u16string_view password = u"") {
    const std::vector<std::uint8_t> path = Utf16Bytes(NtPath(Host(name)));
    const std::vector<std::uint8_t> secret = Utf16Bytes(password);
    std::vector<std::uint8_t> in(8);
    le::Put32(in.data(), mountFlags);
    le::Put16(in.data() + 4, static_cast<std::uint16_t>(secret.size()));
    le::Put16(in.data() + 6, static_cast<std::uint16_t>(path.size()));
    in.insert(in.end(), path.begin(), path.end());
    in.insert(in.end(), secret.begin(), secret.end());
    in.resize(in.size() + 2);
    const auto length = static_cast<std::uint32_t>(in.size());
    const Reply reply = Send(IOCTL_ENGINE_MOUNT_IMAGE, in, length, 16);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 16u);
    for (std::uint32_t i = 16; i < length; ++i) EXPECT_EQ(in[i], 0) << "input byte " << i << " left behind";
    return {static_cast<NTSTATUS>(le::Get32(in.data())), le::Get64(in.data() + 4), le::Get32(in.data() + 12)};
  }

  // Only the path, the password and the extra flags are filled in, with size and algorithm set to
  // 0. The extra flags are OR-ed into the shape's default mount flags rather than replacing them.
  MountInformation Load(const std::string& name, std::uint32_t extraFlags, std::u16string_view password = u"") {
    MemoryVolumeShape shape;
    shape.size = 0;
    shape.algorithm = 0;
    shape.mountFlags |= extraFlags;
    shape.path = Utf16Bytes(NtPath(Host(name)));
    shape.password = Utf16Bytes(password);
    return CreateMemoryVolume(shape);
  }

  // Reads length bytes at offset. If the open fails, it records a failure and returns an empty
  // vector. A short read records a failure but still returns the full-length buffer, whose unread
  // tail stays zero.
  std::vector<std::uint8_t> ReadHost(const std::string& name, std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    const int fd = open(Host(name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << name;
    if (fd < 0) return {};
    EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
    return bytes;
  }
  // Creates the file with mode 0644 when it is absent. Without O_TRUNC, bytes outside the written
  // range stay, and a write past the end extends the file. The ASSERTs leave only this helper, not
  // the calling test.
  void WriteHost(const std::string& name, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
    const int fd = open(Host(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  // Returns 0 when stat fails, so a missing file and an empty one look alike here; HostExists
  // tells them apart.
  std::uint64_t HostSize(const std::string& name) const {
    struct stat st;
    return stat(Host(name).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  bool HostExists(const std::string& name) const {
    struct stat st;
    return stat(Host(name).c_str(), &st) == 0;
  }

  // Unmounts and waits until the volume is gone and its image file closed.
  static void UnmountAndWait(std::uint64_t handle) {
    EXPECT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
    // Waits until no volume at all remains, not just this one, polling with Eventually.
    EXPECT_TRUE(Eventually(EveryVolumeDestroyed));
  }

  // The store of a mounted volume, for looking at its bytes.
  static StorageObject* StoreOf(std::uint64_t handle) {
    // Holds the volume's reference only long enough to read the store pointer. The caller then
    // uses that pointer without holding any reference.
    VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
    EXPECT_NE(volume, nullptr);
    if (!volume) return nullptr;
    StorageObject* store = volume->storage;
    VolumeRelease(volume);
    return store;
  }

  // Reads the header of a host image by calling ImageReadHeader directly, not through the control
  // device. It fills header and result and returns its status.
  NTSTATUS ReadHeaderOf(const std::string& name, std::uint8_t* header, std::uint32_t* result) const {
    const std::u16string path = NtPath(Host(name));
    UNICODE_STRING text = UnicodeStringOver(path);
    return ImageReadHeader(&text, false, header, result);
  }

  // Absolute path of the scratch folder: set in SetUp, removed with its contents in TearDown.
  std::string dir_;
};

}  // namespace enginetest
