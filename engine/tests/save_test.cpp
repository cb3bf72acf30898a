/*
 * Tests saving RAM volumes into image files in-process. It covers explicit saves with and without
 * the changed-only flag, to the volume's own image or another path. It also covers the file-system
 * flush sent first, timed saves armed by the flush state, saves on IRP_MJ_SHUTDOWN, the
 * requester's file rights, and saves that run out of disk space. Most tests load a volume from a
 * fresh image and write through its store. They then overwrite the host file behind it with a
 * marker and read the image back, to see which sectors a save rewrote. Helper classes hold a
 * volume reference, stack a flush-answering device above a volume, and mount a tmpfs small enough
 * to fill.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/save.h"
#include "engine/tests/image_test_support.h"
#include "platform/kernel/ps.h"

namespace {

using namespace enginetest;

// The unit in which the tests count changed sectors; a 1 MiB volume has 2048 of them.
constexpr std::uint32_t kSector = 512;
// Filler written into host files behind the volume. A sector that still holds it was not rewritten
// by a save.
constexpr std::uint8_t kMarker = 0xA5;

// Pseudo-random bytes from mt19937. The same seed always gives the same bytes, so different seeds
// tell written data apart.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A volume's reference for the length of a test step.
class HeldVolume {
 public:
  // Takes the reference on construction and drops it on destruction. Copying is deleted, so the
  // reference is released once.
  explicit HeldVolume(std::uint64_t handle) : volume_(VolumeValidate(VolumeUnmask(handle))) {
    EXPECT_NE(volume_, nullptr);
  }
  ~HeldVolume() { VolumeRelease(volume_); }
  HeldVolume(const HeldVolume&) = delete;
  HeldVolume& operator=(const HeldVolume&) = delete;
  VOLUME* operator->() const { return volume_; }
  VOLUME* get() const { return volume_; }

 private:
  VOLUME* volume_;
};

class SaveTest : public ImageFixture {
 protected:
  void TearDown() override {
    ImageFixture::TearDown();
    // Save blocks under Xsav must all be freed; this is checked after the base fixture's own
    // teardown.
    EXPECT_EQ(PoolLiveBlocks(Tag("Xsav")), 0);
  }

  // Saves the volume with the flags into its own image (empty name) or the named file.
  static NTSTATUS SaveRequest(std::uint64_t handle, std::uint32_t flags, const std::string& hostPath) {
    // An empty hostPath sends path length 0, which names the volume's own image. The input is the
    // handle at 0, flags at 8, path byte length at 12, then the path and two zero bytes.
    const std::vector<std::uint8_t> path =
        hostPath.empty() ? std::vector<std::uint8_t>{} : Utf16Bytes(NtPath(hostPath));
    std::vector<std::uint8_t> in(14);
    le::Put64(in.data(), handle);
    le::Put32(in.data() + 8, flags);
    le::Put16(in.data() + 12, static_cast<std::uint16_t>(path.size()));
    in.insert(in.end(), path.begin(), path.end());
    in.resize(in.size() + 2);
    return Send(IOCTL_ENGINE_SAVE_IMAGE, in, static_cast<std::uint32_t>(in.size()), 0).status;
  }
  NTSTATUS Save(std::uint64_t handle, std::uint32_t flags, const std::string& name = "") const {
    // Non-empty names are resolved inside the scratch folder; an empty name stays empty.
    return SaveRequest(handle, flags, name.empty() ? "" : Host(name));
  }
  // Period goes at 8 and flags at 12 of the handle input. In the tests, period 0 leaves no timer
  // armed.
  static NTSTATUS SetFlushState(std::uint64_t handle, std::uint32_t period, std::uint32_t flags) {
    std::vector<std::uint8_t> in = HandleInput(handle, VV_FLUSH_STATE_INPUT_SIZE);
    le::Put32(in.data() + 8, period);
    le::Put32(in.data() + 12, flags);
    return Send(IOCTL_ENGINE_SET_FLUSH_STATE, in, VV_FLUSH_STATE_INPUT_SIZE, 0).status;
  }

  // A RAM volume loaded from a new image of `dataSize` zero bytes.
  std::uint64_t LoadNew(const std::string& name, std::uint64_t dataSize, std::uint32_t extraFlags = 0) {
    // The default shape gives an ALG_NULL image with no password, so the loaded volume starts as
    // dataSize zero bytes.
    ImageShape shape;
    shape.dataSize = dataSize;
    EXPECT_EQ(CreateImage(name, shape), STATUS_SUCCESS);
    const MountInformation info = Load(name, extraFlags);
    EXPECT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.result, IMAGE_RESULT_OK);
    return info.handle;
  }

  static void WriteVolume(std::uint64_t handle, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // Writes straight into the store, not through the volume device. These ranges then show up as
    // changed sectors. The ASSERTs leave only this helper.
    StorageObject* store = StoreOf(handle);
    std::uint32_t written = 0;
    ASSERT_EQ(StorageWrite(store, 0, bytes.data(), offset, static_cast<std::uint32_t>(bytes.size()), &written),
              STATUS_SUCCESS);
    ASSERT_EQ(written, bytes.size());
  }
  static std::vector<std::uint8_t> ReadVolume(std::uint64_t handle, std::uint64_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t read = 0;
    EXPECT_EQ(StorageRead(StoreOf(handle), bytes.data(), offset, length, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, length);
    return bytes;
  }
  static bool MapIsEmpty(std::uint64_t handle) {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    // The map counts as empty when StorageNextChangedRun finds no changed run from offset 0 on.
    return !StorageNextChangedRun(StoreOf(handle), 0, &start, &count);
  }

  // The data area of the image, sector by sector.
  std::vector<std::uint8_t> ImageData(const std::string& name, std::uint64_t dataSize) const {
    // The data area starts right after the first header block.
    return ReadHost(name, IMAGE_HEADER_BLOCK_SIZE, dataSize);
  }
  // Header block at the start and, when present, the trailing copy equal to it.
  void ExpectHeaders(const std::string& name, std::uint64_t dataSize, bool trailingCopy) const {
    // The file must be one header block plus the data, or two header blocks with the trailing
    // copy. The trailing copy must equal the primary byte for byte.
    EXPECT_EQ(HostSize(name), dataSize + (trailingCopy ? 2 : 1) * IMAGE_HEADER_BLOCK_SIZE) << name;
    const std::vector<std::uint8_t> primary = ReadHost(name, 0, IMAGE_HEADER_BLOCK_SIZE);
    EXPECT_EQ(le::Get32(primary.data() + IMAGE_FIELD_SIGNATURE), IMAGE_SIGNATURE) << name;
    EXPECT_EQ(le::Get64(primary.data() + IMAGE_FIELD_DATA_SIZE), dataSize) << name;
    if (trailingCopy) {
      EXPECT_EQ(ReadHost(name, IMAGE_HEADER_BLOCK_SIZE + dataSize, IMAGE_HEADER_BLOCK_SIZE), primary) << name;
    }
  }
};

// ---- Explicit saves ----------------------------------------------------------------------------------------

TEST_F(SaveTest, ChangedOnlySaveWritesExactlyTheChangedSectorsAndEmptiesTheMap) {
  const std::uint64_t handle = LoadNew("own.img", kMiB);
  const std::vector<std::uint8_t> data = Pattern(kMiB, 1);
  // Sectors 0 (a partial write), 3, 10 to 12 and the last one.
  WriteVolume(handle, 10, std::vector<std::uint8_t>(data.begin() + 10, data.begin() + 110));
  WriteVolume(handle, 3 * kSector, std::vector<std::uint8_t>(data.begin() + 3 * kSector, data.begin() + 4 * kSector));
  WriteVolume(handle, 10 * kSector,
              std::vector<std::uint8_t>(data.begin() + 10 * kSector, data.begin() + 13 * kSector));
  // The last sector of 2048, index 2047.
  WriteVolume(handle, kMiB - kSector, std::vector<std::uint8_t>(data.end() - kSector, data.end()));
  // Every data byte of the file becomes the marker, so a sector the save skips still reads as the
  // marker.
  WriteHost("own.img", IMAGE_HEADER_BLOCK_SIZE, std::vector<std::uint8_t>(kMiB, kMarker));

  ASSERT_EQ(Save(handle, SAVE_CHANGED_ONLY), STATUS_SUCCESS);
  EXPECT_TRUE(MapIsEmpty(handle));
  const std::vector<std::uint8_t> saved = ImageData("own.img", kMiB);
  const std::vector<std::uint8_t> volume = ReadVolume(handle, 0, kMiB);
  for (std::uint64_t sector = 0; sector < kMiB / kSector; ++sector) {
    // The changed sectors are 0, 3, 10, 11, 12 and 2047; every other sector must still hold the
    // marker.
    const bool changed = sector == 0 || sector == 3 || (sector >= 10 && sector <= 12) || sector == kMiB / kSector - 1;
    const std::vector<std::uint8_t> expected =
        changed ? std::vector<std::uint8_t>(volume.begin() + sector * kSector, volume.begin() + (sector + 1) * kSector)
                : std::vector<std::uint8_t>(kSector, kMarker);
    ASSERT_EQ(std::vector<std::uint8_t>(saved.begin() + sector * kSector, saved.begin() + (sector + 1) * kSector),
              expected)
        << "sector " << sector;
  }
  // An explicit changed-only save also writes the trailing header copy.
  ExpectHeaders("own.img", kMiB, true);
  // Nothing changed since: the next save writes no data.
  WriteHost("own.img", IMAGE_HEADER_BLOCK_SIZE + 3 * kSector, std::vector<std::uint8_t>(kSector, kMarker));
  ASSERT_EQ(Save(handle, SAVE_CHANGED_ONLY), STATUS_SUCCESS);
  // The marker in sector 3 survives because the first save emptied the map.
  EXPECT_EQ(ReadHost("own.img", IMAGE_HEADER_BLOCK_SIZE + 3 * kSector, kSector),
            std::vector<std::uint8_t>(kSector, kMarker));
  UnmountAndWait(handle);
}

TEST_F(SaveTest, WholeSaveToAnotherPathLeavesTheOwnImageUntouched) {
  const std::uint64_t handle = LoadNew("own.img", kMiB);
  const std::vector<std::uint8_t> data = Pattern(kMiB, 2);
  WriteVolume(handle, 0, data);
  const std::vector<std::uint8_t> ownBefore = ReadHost("own.img", 0, HostSize("own.img"));
  WriteHost("copy.img", 0, std::vector<std::uint8_t>(3 * kMiB, kMarker));  // replaced whole

  // A save to another path with only the flush flag is a whole save. The 3 MiB file is replaced by
  // one MiB of data plus two header blocks.
  ASSERT_EQ(Save(handle, SAVE_FLUSH_FILE_SYSTEM, "copy.img"), STATUS_SUCCESS);
  ExpectHeaders("copy.img", kMiB, true);
  EXPECT_EQ(ImageData("copy.img", kMiB), data);
  EXPECT_EQ(ReadHost("own.img", 0, HostSize("own.img")), ownBefore);
  // The store still names its own image after saving elsewhere.
  EXPECT_EQ(std::u16string(StringView(*StoreOf(handle)->path)), NtPath(Host("own.img")));
  EXPECT_FALSE(MapIsEmpty(handle)) << "a whole save leaves the map alone";
  UnmountAndWait(handle);

  // The copy is an image of its own.
  const MountInformation copy = Load("copy.img", 0);
  ASSERT_EQ(copy.status, STATUS_SUCCESS);
  EXPECT_EQ(ReadVolume(copy.handle, 0, kMiB), data);
  UnmountAndWait(copy.handle);
}

TEST_F(SaveTest, ChangedOnlySaveToANewPathPutsTheChangedSectorsAtTheirOffsets) {
  const std::uint64_t handle = LoadNew("own.img", kMiB);
  const std::vector<std::uint8_t> data = Pattern(kSector, 3);
  WriteVolume(handle, 7 * kSector, data);
  // A changed-only save into a file that does not exist. Sector 7 holds the pattern and the rest
  // of the new image reads as zero.
  ASSERT_EQ(Save(handle, SAVE_CHANGED_ONLY, "new.img"), STATUS_SUCCESS);
  ExpectHeaders("new.img", kMiB, true);
  std::vector<std::uint8_t> expected(kMiB, 0);
  std::copy(data.begin(), data.end(), expected.begin() + 7 * kSector);
  EXPECT_EQ(ImageData("new.img", kMiB), expected);
  UnmountAndWait(handle);
}

TEST_F(SaveTest, SavesNeedSomewhereToWriteAndChangedOnlySavesARamVolume) {
  struct Case {
    const char* what;
    bool fileBacked;
    std::uint32_t flags;
    const char* target;
    NTSTATUS expected;
  } const cases[] = {
      {"RAM volume without image, own image", false, 0, "", STATUS_INVALID_DEVICE_STATE},
      {"RAM volume without image, another path", false, 0, "out.img", STATUS_SUCCESS},
      {"file-backed volume, changed only", true, SAVE_CHANGED_ONLY, "out.img", STATUS_INVALID_DEVICE_STATE},
      {"file-backed volume, whole", true, 0, "out.img", STATUS_SUCCESS},
  };
  // The mounted image's data is a known pattern written behind the header, so a whole save from
  // the file-backed volume can be recognized.
  ImageShape shape;
  ASSERT_EQ(CreateImage("mounted.img", shape), STATUS_SUCCESS);
  const std::vector<std::uint8_t> data = Pattern(kMiB, 4);
  WriteHost("mounted.img", IMAGE_HEADER_BLOCK_SIZE, data);
  for (const Case& c : cases) {
    // Removed before each case, so a success must have created out.img itself.
    std::filesystem::remove(Host("out.img"));
    // Mount gives a file-backed volume and CreateVolume a RAM volume with no image; both are 1
    // MiB.
    const std::uint64_t handle = c.fileBacked ? Mount("mounted.img", 0).handle : CreateVolume(kMiB);
    ASSERT_NE(handle, 0u) << c.what;
    EXPECT_EQ(Save(handle, c.flags, c.target), c.expected) << c.what;
    if (c.expected == STATUS_SUCCESS) {
      ExpectHeaders("out.img", kMiB, true);
      EXPECT_EQ(ImageData("out.img", kMiB), c.fileBacked ? data : std::vector<std::uint8_t>(kMiB, 0)) << c.what;
    }
    UnmountAndWait(handle);
  }
}

// Writes (and reads) made while a save runs: the save is started on a thread and the
// volume is tried while the store's flag shows the save at work. The verdict counts only
// when the flag was still set after the try; otherwise the round is repeated.
TEST_F(SaveTest, VolumeWritesDuringASaveFailInsteadOfRacingIt) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t storeFlag;
    NTSTATUS write;
    NTSTATUS read;
  } const cases[] = {
      {SAVE_CHANGED_ONLY, SF_READ_ONLY, STATUS_MEDIA_WRITE_PROTECTED, STATUS_SUCCESS},
      {0, SF_LOCKED, STATUS_FILE_LOCK_CONFLICT, STATUS_FILE_LOCK_CONFLICT},
  };
  // A 64 MiB volume makes each save long enough for this thread to catch it while the store flag
  // is set.
  constexpr std::uint64_t kSize = 64 * kMiB;
  const std::uint64_t handle = LoadNew("own.img", kSize);
  StorageObject* store = StoreOf(handle);
  const std::vector<std::uint8_t> sector(kSector, 0x5A);
  for (const Case& c : cases) {
    bool observed = false;
    for (int round = 0; round < 50 && !observed; ++round) {
      // Each round fills the whole volume with a new byte value, so every sector is changed and
      // the save has all of it to write.
      WriteVolume(handle, 0, std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(round + 1)));
      std::atomic<bool> done{false};
      NTSTATUS saved = STATUS_PENDING;
      std::thread saver([&] {
        saved = SaveRequest(handle, c.flags, "");
        done = true;
      });
      while (!done && !(store->flags.load() & c.storeFlag)) std::this_thread::yield();
      std::vector<std::uint8_t> back(kSector);
      std::uint32_t bytes = 0;
      // Tries a 512-byte write at offset 512 and a read of sector 0 while the save may still run.
      const NTSTATUS write = StorageWrite(store, 0, sector.data(), kSector, kSector, &bytes);
      const NTSTATUS read = StorageRead(store, back.data(), 0, kSector, &bytes);
      // Both calls must have happened while the flag was set. So the round counts only if the save
      // is still running and the flag still set after them.
      observed = !done && (store->flags.load() & c.storeFlag);
      saver.join();
      // The save itself must succeed in every round, whatever the write saw.
      ASSERT_EQ(saved, STATUS_SUCCESS);
      if (!observed) continue;
      // A changed-only save sets SF_READ_ONLY, which refuses writes but allows reads. A whole save
      // sets SF_LOCKED, which refuses both.
      EXPECT_EQ(write, c.write) << c.flags;
      EXPECT_EQ(read, c.read) << c.flags;
    }
    EXPECT_TRUE(observed) << "no write landed while the save ran, flags " << c.flags;
    // After the rounds, both store flags are clear again and a write goes through.
    EXPECT_EQ(store->flags.load() & (SF_LOCKED | SF_READ_ONLY), 0u);
    std::uint32_t bytes = 0;
    EXPECT_EQ(StorageWrite(store, 0, sector.data(), kSector, kSector, &bytes), STATUS_SUCCESS);
  }
  UnmountAndWait(handle);
}

// ---- File-system flush ---------------------------------------------------------------------------------------

// A device on top of a volume device, standing where a mounted file system's device
// stands: it counts the flush requests that reach it and answers them with a set status.
class FlushRecorder {
 public:
  // Creates a driver and one device whose extension holds this recorder's pointer, then attaches
  // the device above the volume's device. The volume reference is held only while attaching.
  explicit FlushRecorder(std::uint64_t handle) {
    EXPECT_EQ(IoCreateDriver(u"saveflushrecorder", Entry, nullptr, &driver_), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(FlushRecorder*), nullptr, FILE_DEVICE_DISK, 0, false, &device_),
              STATUS_SUCCESS);
    *static_cast<FlushRecorder**>(device_->DeviceExtension) = this;
    HeldVolume volume(handle);
    below_ = IoAttachDeviceToDeviceStack(device_, volume->device.load());
    EXPECT_NE(below_, nullptr);
    // Clearing DO_DEVICE_INITIALIZING after the attach lets requests reach the device.
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  ~FlushRecorder() {
    // Detaches before deleting the device, then unloads the driver. The order is the reverse of
    // construction.
    IoDetachDevice(below_);
    IoDeleteDevice(device_);
    IoUnloadDriver(driver_);
  }
  FlushRecorder(const FlushRecorder&) = delete;
  FlushRecorder& operator=(const FlushRecorder&) = delete;

  std::atomic<int> flushes{0};
  std::atomic<NTSTATUS> answer{STATUS_SUCCESS};

 private:
  static NTSTATUS Entry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
    // Every major function goes to Dispatch, so no request passes this device unanswered.
    for (auto& major : driver->MajorFunction) major = Dispatch;
    return STATUS_SUCCESS;
  }
  static NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
    // Completes each IRP itself without passing it down. Flushes are counted and answered with
    // answer; anything else fails with STATUS_INVALID_DEVICE_REQUEST.
    FlushRecorder* self = *static_cast<FlushRecorder**>(device->DeviceExtension);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
      ++self->flushes;
      status = self->answer.load();
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* device_ = nullptr;
  DEVICE_OBJECT* below_ = nullptr;
};

TEST_F(SaveTest, FileSystemIsFlushedFirstOnWritableVolumesAndItsFailureEndsTheSave) {
  struct Case {
    const char* what;
    std::uint32_t mountFlags;
    std::uint32_t saveFlags;
    NTSTATUS flushAnswer;
    int flushes;
    NTSTATUS saved;
  } const cases[] = {
      {"asked", 0, SAVE_FLUSH_FILE_SYSTEM, STATUS_SUCCESS, 1, STATUS_SUCCESS},
      {"not asked", 0, 0, STATUS_SUCCESS, 0, STATUS_SUCCESS},
      {"read-only volume", VV_MOUNT_READ_ONLY, SAVE_FLUSH_FILE_SYSTEM, STATUS_SUCCESS, 0, STATUS_SUCCESS},
      {"flush fails", 0, SAVE_FLUSH_FILE_SYSTEM | SAVE_CHANGED_ONLY, STATUS_IO_DEVICE_ERROR, 1, STATUS_IO_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    // Each case starts from a new image, so no earlier save or marker remains.
    std::filesystem::remove(Host("own.img"));
    const std::uint64_t handle = LoadNew("own.img", kMiB, c.mountFlags);
    const std::vector<std::uint8_t> before = ReadHost("own.img", 0, HostSize("own.img"));
    {
      FlushRecorder recorder(handle);
      recorder.answer = c.flushAnswer;
      // With flags 0 the file is rewritten whole, so a marker shows whether data was written.
      WriteHost("own.img", IMAGE_HEADER_BLOCK_SIZE, std::vector<std::uint8_t>(kSector, kMarker));
      EXPECT_EQ(Save(handle, c.saveFlags), c.saved) << c.what;
      EXPECT_EQ(recorder.flushes.load(), c.flushes) << c.what;
      // On failure the marker must still be there, which shows that the save stopped before
      // writing any data.
      if (!NT_SUCCESS(c.saved)) {
        EXPECT_EQ(ReadHost("own.img", IMAGE_HEADER_BLOCK_SIZE, kSector), std::vector<std::uint8_t>(kSector, kMarker))
            << c.what << ": nothing written";
      }
    }
    UnmountAndWait(handle);
  }
}

// ---- Automatic saves ------------------------------------------------------------------------------------------

TEST_F(SaveTest, FlushPeriodSendsEventsAroundEachSaveOfWhatChanged) {
  EventSink sink;
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  const std::uint64_t handle = LoadNew("own.img", kMiB);
  WriteHost("own.img", IMAGE_HEADER_BLOCK_SIZE, std::vector<std::uint8_t>(kMiB, kMarker));
  const std::vector<std::uint8_t> first = Pattern(kSector, 5);
  WriteVolume(handle, 7 * kSector, first);
  // Counts only save-started and save-ended events for this volume.
  auto saveEvents = [&] {
    int count = 0;
    for (const auto& [code, h] : sink.Events()) {
      if (h == handle && (code == ENGINE_EVENT_SAVE_STARTED || code == ENGINE_EVENT_SAVE_ENDED)) ++count;
    }
    return count;
  };

  // Period 1 arms the timer. The first timed save must then write sector 7 over the marked image,
  // leaving every other sector as the marker.
  ASSERT_EQ(SetFlushState(handle, 1, SAVE_FLUSH_FILE_SYSTEM | SAVE_CHANGED_ONLY), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return saveEvents() >= 2; }));
  std::vector<std::uint8_t> expected(kMiB, kMarker);
  std::copy(first.begin(), first.end(), expected.begin() + 7 * kSector);
  EXPECT_EQ(ImageData("own.img", kMiB), expected);
  // A timed save leaves no trailing header copy, while the explicit saves above write one.
  ExpectHeaders("own.img", kMiB, false);
  EXPECT_TRUE(MapIsEmpty(handle));

  // The timer runs again: the next period saves the next change.
  const std::vector<std::uint8_t> second = Pattern(kSector, 6);
  WriteVolume(handle, 9 * kSector, second);
  ASSERT_TRUE(Eventually([&] { return saveEvents() >= 4; }));
  std::copy(second.begin(), second.end(), expected.begin() + 9 * kSector);
  EXPECT_EQ(ImageData("own.img", kMiB), expected);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> saves;
  for (const auto& event : sink.Events()) {
    if (event.first == ENGINE_EVENT_SAVE_STARTED || event.first == ENGINE_EVENT_SAVE_ENDED) saves.push_back(event);
  }
  ASSERT_GE(saves.size(), 4u);
  // The first four save events alternate: started, ended, started, ended.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(saves[i].first, i % 2 == 0 ? ENGINE_EVENT_SAVE_STARTED : ENGINE_EVENT_SAVE_ENDED) << i;
  }

  // Period 0 with flags 0 disarms the timer, and the volume records period 0.
  ASSERT_EQ(SetFlushState(handle, 0, 0), STATUS_SUCCESS);
  {
    HeldVolume volume(handle);
    EXPECT_EQ(volume->flushPeriod, 0u);
  }
  // An automatically saved image (no trailing copy) loads again.
  UnmountAndWait(handle);
  const MountInformation again = Load("own.img", 0);
  ASSERT_EQ(again.status, STATUS_SUCCESS);
  // The reloaded image gives back the first pattern at sector 7.
  EXPECT_EQ(ReadVolume(again.handle, 7 * kSector, kSector), first);
  UnmountAndWait(again.handle);
  ASSERT_EQ(sink.Register(0), STATUS_SUCCESS);
}

TEST_F(SaveTest, FlushStateBelongsToRamVolumesWithAnImageAndLongPeriodsArmNothing) {
  const std::uint64_t plain = CreateVolume(kMiB);
  // Neither a RAM volume without an image nor a mounted file-backed volume accepts a flush state.
  EXPECT_EQ(SetFlushState(plain, 60, 3), STATUS_INVALID_DEVICE_STATE);
  UnmountAndWait(plain);
  ImageShape shape;
  ASSERT_EQ(CreateImage("mounted.img", shape), STATUS_SUCCESS);
  const MountInformation mounted = Mount("mounted.img", 0);
  ASSERT_EQ(mounted.status, STATUS_SUCCESS);
  EXPECT_EQ(SetFlushState(mounted.handle, 60, 3), STATUS_INVALID_DEVICE_STATE);
  UnmountAndWait(mounted.handle);

  const std::uint64_t handle = LoadNew("own.img", kMiB);
  {
    HeldVolume volume(handle);
    ASSERT_EQ(SetFlushState(handle, 60, 3), STATUS_SUCCESS);
    // A 60-second period leaves the timer with a non-zero due time.
    EXPECT_NE(volume->flushTimer.dueInterruptTime, 0) << "armed";
    // 3000000 seconds is stored with flags 1 but arms no timer; 2147483 seconds still arms one.
    ASSERT_EQ(SetFlushState(handle, 3000000, 1), STATUS_SUCCESS);
    EXPECT_EQ(volume->flushPeriod, 3000000u);
    EXPECT_EQ(volume->saveFlags, 1u);
    EXPECT_EQ(volume->flushTimer.dueInterruptTime, 0) << "no timer for 3000000 seconds";
    ASSERT_EQ(SetFlushState(handle, 2147483, 1), STATUS_SUCCESS);
    EXPECT_NE(volume->flushTimer.dueInterruptTime, 0) << "the longest period the timer takes";
    // Period 0 clears the due time again.
    ASSERT_EQ(SetFlushState(handle, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(volume->flushTimer.dueInterruptTime, 0);
  }
  UnmountAndWait(handle);
}

// ---- Shutdown ---------------------------------------------------------------------------------------------

NTSTATUS SendShutdown(std::uint64_t handle) {
  HeldVolume volume(handle);
  // Sends IRP_MJ_SHUTDOWN straight to the volume's device and waits for it, holding the reference
  // throughout.
  DEVICE_OBJECT* device = volume->device.load();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, 0, &event, &ioStatus);
  return IoCallDriverAndWait(device, irp, &event, &ioStatus);
}

TEST_F(SaveTest, ShutdownSavesOnlyVolumesWhosePropertiesAskForIt) {
  const std::uint64_t handle = LoadNew("own.img", kMiB);
  const std::vector<std::uint8_t> data = Pattern(kMiB, 7);
  WriteVolume(handle, 0, data);
  EXPECT_EQ(SendShutdown(handle), STATUS_SUCCESS);
  EXPECT_EQ(ImageData("own.img", kMiB), std::vector<std::uint8_t>(kMiB, 0)) << "properties bit 0 clear";

  // The properties input carries PROPERTY_SAVE_AT_SHUTDOWN at offset 8, after the handle.
  std::vector<std::uint8_t> in = HandleInput(handle, VV_PROPERTIES_INPUT_SIZE);
  le::Put32(in.data() + 8, PROPERTY_SAVE_AT_SHUTDOWN);
  ASSERT_EQ(Send(IOCTL_ENGINE_SET_PROPERTIES, in, VV_PROPERTIES_INPUT_SIZE, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(SendShutdown(handle), STATUS_SUCCESS);
  // Now the shutdown writes the whole volume with a trailing header copy, and the header's
  // properties field holds the bit.
  EXPECT_EQ(ImageData("own.img", kMiB), data);
  ExpectHeaders("own.img", kMiB, true);
  EXPECT_EQ(le::Get32(ReadHost("own.img", IMAGE_FIELD_PROPERTIES, 4).data()), PROPERTY_SAVE_AT_SHUTDOWN);
  {
    HeldVolume volume(handle);
    EXPECT_EQ(volume->saveFlags, SAVE_FLUSH_FILE_SYSTEM);
  }
  UnmountAndWait(handle);

  // A volume with nothing to save into still answers the shutdown with success.
  const std::uint64_t plain = CreateVolume(kMiB);
  in = HandleInput(plain, VV_PROPERTIES_INPUT_SIZE);
  le::Put32(in.data() + 8, PROPERTY_SAVE_AT_SHUTDOWN);
  ASSERT_EQ(Send(IOCTL_ENGINE_SET_PROPERTIES, in, VV_PROPERTIES_INPUT_SIZE, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(SendShutdown(plain), STATUS_SUCCESS);
  UnmountAndWait(plain);
}

// ---- The requesting user's rights -------------------------------------------------------------------------

TEST_F(SaveTest, UserCannotMakeTheSystemSaveOverAFileHeCouldNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // The folder becomes writable by all, so the unprivileged user can create his.img in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  // With no image lock, the image is not held open after loading, so a save into it must open the
  // file again as the requester.
  const std::uint64_t handle = LoadNew("own.img", kMiB, VV_MOUNT_NO_IMAGE_LOCK);
  WriteVolume(handle, 0, Pattern(kMiB, 8));
  // own.img becomes readable and writable by its owner only. root.img is made next with mode 0644:
  // readable by all, writable by its owner only.
  ASSERT_EQ(chmod(Host("own.img").c_str(), 0600), 0);
  WriteHost("root.img", 0, std::vector<std::uint8_t>(kSector, kMarker));
  ASSERT_EQ(chmod(Host("root.img").c_str(), 0644), 0);
  const std::vector<std::uint8_t> own = ReadHost("own.img", 0, HostSize("own.img"));

  // Token for uid and gid 65534 in logon 0x4444, and a client process acting for it on this
  // thread.
  TOKEN* nobody = SeCreateUserToken(65534, 65534, {65534}, false, 0x4444, 1);
  EPROCESS* client = PsCreateClientProcess(31339, nobody);
  PsSetCurrentThreadClient(client, nobody);
  // Both a whole save and a changed-only save are refused into each file the user cannot write.
  for (const std::uint32_t flags : {0u, SAVE_CHANGED_ONLY}) {
    EXPECT_EQ(Save(handle, flags, "root.img"), STATUS_ACCESS_DENIED) << flags;
    EXPECT_EQ(Save(handle, flags), STATUS_ACCESS_DENIED) << flags << ": own image, closed after loading";
  }
  // A save into a new file succeeds. Its owner uid 65534 shows that the file was created as the
  // requesting user.
  EXPECT_EQ(Save(handle, 0, "his.img"), STATUS_SUCCESS);
  PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr);
  client->Dereference();
  nobody->Dereference();

  EXPECT_EQ(ReadHost("root.img", 0, HostSize("root.img")), std::vector<std::uint8_t>(kSector, kMarker));
  // Neither refused file changed.
  EXPECT_EQ(ReadHost("own.img", 0, HostSize("own.img")), own);
  struct stat st;
  ASSERT_EQ(stat(Host("his.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  UnmountAndWait(handle);
}

// ---- Failures lose nothing --------------------------------------------------------------------------------

// A small tmpfs of its own, so the test can fill it up.
class SmallFileSystem {
 public:
  // Mounts an 8 MiB tmpfs on a new directory. mounted_ records success, so the destructor unmounts
  // only what it mounted, lazily with MNT_DETACH.
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directory(dir_);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return mounted_; }

  // Takes all free space but `leave` bytes with a filler file.
  void Fill(std::uint64_t leave) const {
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir_.c_str(), &fs), 0);
    // Free space is f_bavail blocks of f_frsize bytes each.
    const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    ASSERT_GT(free, leave);
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // posix_fallocate reserves the blocks rather than leaving the filler sparse, so the space is
    // really taken.
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(free - leave)), 0);
    close(fd);
  }
  // Removing the filler gives its space back to the tmpfs.
  void Free() const { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(SaveTest, SaveThatRunsOutOfSpaceKeepsDataAndMapAndTheNextSaveCompletesTheImage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  SmallFileSystem small(Host("small"));
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Case {
    const char* what;
    std::uint32_t mountFlags;
    std::uint32_t failingFlags;
  } const cases[] = {
      {"changed sectors into the open image", 0, SAVE_CHANGED_ONLY},
      {"whole save into the image it reopens", VV_MOUNT_NO_IMAGE_LOCK, 0},
  };
  constexpr std::uint64_t kSize = 4 * kMiB;
  for (const Case& c : cases) {
    std::filesystem::remove(Host("small/own.img"));
    const std::uint64_t handle = LoadNew("small/own.img", kSize, c.mountFlags);
    // The last MiB is saved; the first MiB changes after that. The image is sparse, so
    // a whole save needs more room than emptying the file gives back.
    std::vector<std::uint8_t> data(kSize, 0);
    const std::vector<std::uint8_t> saved = Pattern(kMiB, 9);
    WriteVolume(handle, kSize - kMiB, saved);
    // This first save puts the last MiB into the image.
    ASSERT_EQ(Save(handle, SAVE_CHANGED_ONLY), STATUS_SUCCESS) << c.what;
    const std::vector<std::uint8_t> later = Pattern(kMiB, 10);
    WriteVolume(handle, 0, later);
    std::copy(saved.begin(), saved.end(), data.end() - kMiB);
    std::copy(later.begin(), later.end(), data.begin());
    // Leaves half a MiB free, less than the changed MiB the failing save must write.
    small.Fill(kMiB / 2);

    EXPECT_EQ(Save(handle, c.failingFlags), STATUS_DISK_FULL) << c.what;
    // After the failure, the volume's data is unchanged and the changed run still starts at offset
    // 0, so the map was not emptied.
    EXPECT_EQ(ReadVolume(handle, 0, kSize), data) << c.what;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    ASSERT_TRUE(StorageNextChangedRun(StoreOf(handle), 0, &start, &count)) << c.what;
    EXPECT_EQ(start, 0u) << c.what << ": the changed sectors are still to be saved";

    small.Free();
    // With the space back, a changed-only save writes what is still marked. Reloading then gives
    // all of data: the first MiB from this save and the last MiB from the first.
    ASSERT_EQ(Save(handle, SAVE_CHANGED_ONLY), STATUS_SUCCESS) << c.what;
    UnmountAndWait(handle);
    const MountInformation again = Load("small/own.img", 0);
    ASSERT_EQ(again.status, STATUS_SUCCESS) << c.what;
    EXPECT_EQ(ReadVolume(again.handle, 0, kSize), data) << c.what;
    UnmountAndWait(again.handle);
  }
}

}  // namespace
