/*
 * Exercises a RAM-backed storage object built over a null transform context, covering how big
 * stores split into page sets, bounds checks on reads and writes, tracking of changed sectors,
 * chunked walks that hold a lock, formatting mode, wiping on release, cleanup after failed
 * creation, header properties, and which transform algorithms a context accepts. RamStore,
 * Pattern, Write and Read wrap the create, release and transfer calls. After every fixture test,
 * TearDown expects no live pool blocks under any listed tag, so each test must free all it
 * allocates, including after failed calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/storage.h"
#include "engine/transform.h"
#include "platform/kernel/pool.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A RAM store with the null context, released (without wipe) at the end of the test.
class RamStore {
 public:
  // Uses EXPECT rather than ASSERT, so a failed create is reported while the object is still
  // built; the 4 GiB test checks get() before using it.
  explicit RamStore(std::uint64_t size) {
    std::uint32_t cause = 0;
    EXPECT_EQ(TransformCreateContext(ALG_NULL, nullptr, &context_, &cause), STATUS_SUCCESS);
    EXPECT_EQ(StorageCreateMemory(size, 0, 0, context_, &store_), STATUS_SUCCESS);
  }
  // Releases in reverse order of creation; false skips the wipe.
  ~RamStore() {
    StorageRelease(&store_, false);
    TransformReleaseContext(&context_);
  }
  // Lets tests reach the store's fields and methods directly, as in store->pageSet or
  // store->ZeroRange.
  StorageObject* operator->() const { return store_; }
  StorageObject* get() const { return store_; }

 private:
  TRANSFORM_CONTEXT* context_ = nullptr;
  StorageObject* store_ = nullptr;
};

// Byte i is seed + 7*i modulo 256, so seed 11 gives 11, 18, 25 and so on; 7 is odd, so the
// sequence repeats only every 256 bytes and a misplaced byte shows up in comparisons.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// The mode is passed through unchanged, for example STORAGE_WRITE_INTERNAL; the written count is
// checked only when the call succeeds.
NTSTATUS Write(StorageObject* store, std::uint64_t offset, const std::vector<std::uint8_t>& bytes,
               std::uint32_t mode = 0) {
  std::uint32_t written = 0;
  const NTSTATUS status = StorageWrite(store, mode, bytes.data(), offset, static_cast<std::uint32_t>(bytes.size()), &written);
  if (NT_SUCCESS(status)) {
    EXPECT_EQ(written, bytes.size());
  }
  return status;
}

// Shrinks the vector to the count actually read, so a read clipped at the end compares against a
// shorter expected vector.
std::vector<std::uint8_t> Read(StorageObject* store, std::uint64_t offset, std::uint32_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t got = 0;
  EXPECT_EQ(StorageRead(store, bytes.data(), offset, length, &got), STATUS_SUCCESS);
  bytes.resize(got);
  return bytes;
}

class StorageTest : public ::testing::Test {
 protected:
  // Each four-character tag is copied byte for byte into a uint32, so a leak is reported by the
  // test that caused it.
  void TearDown() override {
    for (const char* tag : {"Xsto", "Xpgs", "Xseg", "Xhdr", "Xmap", "Xwin", "Xtmp", "Xctx"}) {
      std::uint32_t value = 0;
      std::memcpy(&value, tag, 4);
      EXPECT_EQ(PoolLiveBlocks(value), 0) << tag;
    }
  }
};

TEST_F(StorageTest, FourGiBStoreNeedsTwoPageSetsAndTransfersAcrossTheirBoundary) {
  constexpr std::uint64_t size = 4096 * kMiB;
  RamStore store(size);
  ASSERT_NE(store.get(), nullptr);
  // Data starts STORAGE_DATA_OFFSET bytes in, so the first set holds PAGE_SET_CHUNK bytes and the
  // second holds the rest of size plus that header.
  EXPECT_EQ(store->pageSet.count, 2u);
  EXPECT_EQ(MmGetMdlByteCount(store->pageSet.mdls[0]), PAGE_SET_CHUNK);
  EXPECT_EQ(MmGetMdlByteCount(store->pageSet.mdls[1]), size + STORAGE_DATA_OFFSET - PAGE_SET_CHUNK);
  // Volume offset of the page-set boundary, then an unaligned write that straddles it.
  const std::uint64_t boundary = PAGE_SET_CHUNK - STORAGE_DATA_OFFSET;
  const auto bytes = Pattern(3000, 11);
  // 1000 of the 3000 bytes land in the first page set and 2000 in the second.
  ASSERT_EQ(Write(store.get(), boundary - 1000, bytes), STATUS_SUCCESS);
  EXPECT_EQ(Read(store.get(), boundary - 1000, 3000), bytes);
  // The last sector was never written and reads back as zeros.
  EXPECT_EQ(Read(store.get(), size - 512, 512), std::vector<std::uint8_t>(512, 0));
  // A clearing walk over the boundary goes through the window's copy and leaves the
  // neighbours alone.
  ASSERT_EQ(store->ZeroRange(boundary - 512, 1024), STATUS_SUCCESS);
  const auto after = Read(store.get(), boundary - 1000, 3000);
  for (std::size_t i = 0; i < after.size(); ++i) {
    // ZeroRange covers volume bytes boundary-512 up to boundary+512; relative to the read start at
    // boundary-1000, that is indices 488 through 1511.
    const bool cleared = i >= 488 && i < 1512;
    ASSERT_EQ(after[i], cleared ? 0 : bytes[i]) << i;
  }
}

TEST_F(StorageTest, ReadsStopAtTheEnd) {
  RamStore store(kMiB);
  std::vector<std::uint8_t> buffer(4096, 0xEE);
  // Preset to 77 to prove the count is set to 0 on failure.
  std::uint32_t got = 77;
  EXPECT_EQ(StorageRead(store.get(), buffer.data(), kMiB, 512, &got), STATUS_END_OF_FILE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buffer[0], 0xEE);
  // Asks for 4096 bytes starting 1024 bytes before the end: the read is clipped to 1024 and still
  // succeeds, so byte 1023 comes from the store and byte 1024 keeps its 0xEE fill.
  EXPECT_EQ(StorageRead(store.get(), buffer.data(), kMiB - 1024, 4096, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 1024u);
  EXPECT_EQ(buffer[1023], 0);
  EXPECT_EQ(buffer[1024], 0xEE);
}

// A zero length succeeds even with a null buffer, any range reaching past the end fails even by
// one byte, and an offset of ~0ull is refused although offset plus length wraps to 0.
TEST_F(StorageTest, WriteParameterChecks) {
  RamStore store(kMiB);
  const std::uint8_t byte = 1;
  struct Case {
    const void* buffer;
    std::uint64_t offset;
    std::uint32_t length;
    NTSTATUS status;
  } const cases[] = {
      {&byte, 0, 0, STATUS_SUCCESS},
      {nullptr, 0, 0, STATUS_SUCCESS},
      {nullptr, 0, 512, STATUS_INVALID_PARAMETER},
      {&byte, kMiB, 1, STATUS_END_OF_FILE},
      {&byte, kMiB - 1, 2, STATUS_END_OF_FILE},
      {&byte, ~0ull, 1, STATUS_END_OF_FILE},
      {&byte, kMiB - 1, 1, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    // Preset to 99 to show it is reset to 0 on failure.
    std::uint32_t written = 99;
    EXPECT_EQ(StorageWrite(store.get(), 0, c.buffer, c.offset, c.length, &written), c.status) << c.offset;
    EXPECT_EQ(written, NT_SUCCESS(c.status) ? c.length : 0u);
  }
}

TEST_F(StorageTest, PartialSectorWriteKeepsTheRestAndMarksOnlyItsSector) {
  RamStore store(kMiB);
  const auto base = Pattern(1024, 3);
  ASSERT_EQ(Write(store.get(), 0, base), STATUS_SUCCESS);
  // Clears the marks left by the base write so only the patch is tracked.
  StorageClearChanged(store.get());
  const auto patch = Pattern(100, 200);
  // The 100 bytes at offset 10 lie inside sector 0; the rest of that sector and sector 1 must keep
  // the base pattern.
  ASSERT_EQ(Write(store.get(), 10, patch), STATUS_SUCCESS);
  auto expected = base;
  std::memcpy(expected.data() + 10, patch.data(), patch.size());
  EXPECT_EQ(Read(store.get(), 0, 1024), expected);
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  ASSERT_TRUE(StorageNextChangedRun(store.get(), 0, &start, &count));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(StorageNextChangedRun(store.get(), 1, &start, &count));
}

TEST_F(StorageTest, ChangedRunsFollowTheWrittenSectors) {
  RamStore store(kMiB);
  // Bytes 700 through 1699 touch sectors 1 (512 to 1023), 2 and 3 (1536 to 2047), giving a run
  // starting at 1 with count 3.
  ASSERT_EQ(Write(store.get(), 700, Pattern(1000, 1)), STATUS_SUCCESS);  // sectors 1..3
  ASSERT_EQ(Write(store.get(), 64 * 512, Pattern(65 * 512, 1)), STATUS_SUCCESS);  // 64..128
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  ASSERT_TRUE(StorageNextChangedRun(store.get(), 0, &start, &count));
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(count, 3u);
  // Each search resumes at start + count, just past the run already found.
  ASSERT_TRUE(StorageNextChangedRun(store.get(), start + count, &start, &count));
  EXPECT_EQ(start, 64u);
  EXPECT_EQ(count, 65u);
  EXPECT_FALSE(StorageNextChangedRun(store.get(), start + count, &start, &count));
  StorageClearChanged(store.get());
  EXPECT_FALSE(StorageNextChangedRun(store.get(), 0, &start, &count));
}

// Records the length and first byte of each callback buffer, plus the status of the transfers the
// callback attempts while the walk is running; only the last call's statuses are kept.
struct WalkProbe {
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint8_t> firstBytes;
  NTSTATUS readStatus = STATUS_SUCCESS;
  NTSTATUS writeStatus = STATUS_SUCCESS;
  NTSTATUS internalStatus = STATUS_SUCCESS;
};

NTSTATUS ProbeCallback(void* context, StorageObject* store, std::uint32_t*, std::uint8_t* buffer, std::uint32_t length) {
  auto* probe = static_cast<WalkProbe*>(context);
  probe->lengths.push_back(length);
  probe->firstBytes.push_back(buffer[0]);
  std::uint8_t sector[512] = {};
  std::uint32_t bytes = 0;
  probe->readStatus = StorageRead(store, sector, 0, 512, &bytes);
  probe->writeStatus = StorageWrite(store, 0, sector, 0, 512, &bytes);
  // An internal write issued inside the walk; the test expects it to get through while ordinary
  // transfers are refused.
  probe->internalStatus = StorageWrite(store, STORAGE_WRITE_INTERNAL, sector, 1024, 512, &bytes);
  return STATUS_SUCCESS;
}

TEST_F(StorageTest, WalkGoesChunkByChunkFromTheStartAndRefusesOrdinaryTransfers) {
  constexpr std::uint64_t size = 70 * kMiB;
  RamStore store(size);
  // The callback length per chunk: 32 MiB minus the header.
  const std::uint32_t chunk = 32 * kMiB - STORAGE_DATA_OFFSET;
  ASSERT_EQ(Write(store.get(), chunk, std::vector<std::uint8_t>(512, 0x5A)), STATUS_SUCCESS);
  ASSERT_EQ(Write(store.get(), 1000, std::vector<std::uint8_t>(1, 0x6B)), STATUS_SUCCESS);
  WalkProbe probe;
  ASSERT_EQ(StorageWalk(store.get(), 0, 1000, 0, ProbeCallback, &probe), STATUS_SUCCESS);
  // The first call starts at offset 1000, so it is 1000 short of a full chunk; the third gets what
  // is left of 70 MiB after two chunks.
  const std::vector<std::uint32_t> lengths = {chunk - 1000, chunk, static_cast<std::uint32_t>(size - 2ull * chunk)};
  EXPECT_EQ(probe.lengths, lengths);
  // 0x6B was written at offset 1000, 0x5A at the start of the second chunk, and the third chunk
  // was never written.
  EXPECT_EQ(probe.firstBytes, (std::vector<std::uint8_t>{0x6B, 0x5A, 0}));
  EXPECT_EQ(probe.readStatus, STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(probe.writeStatus, STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(probe.internalStatus, STATUS_SUCCESS);
  // The lock flag must be cleared once the walk ends.
  EXPECT_EQ(store->flags.load() & SF_LOCKED, 0u);
  // A bounded walk stops at its length.
  WalkProbe bounded;
  // Starting at 512 with length 4096 yields a single 4096-byte call.
  ASSERT_EQ(StorageWalk(store.get(), 0, 512, 4096, ProbeCallback, &bounded), STATUS_SUCCESS);
  EXPECT_EQ(bounded.lengths, (std::vector<std::uint32_t>{4096}));
}

// Fails on the first call.
NTSTATUS FailingCallback(void*, StorageObject*, std::uint32_t*, std::uint8_t*, std::uint32_t) {
  return STATUS_DISK_FULL;
}

TEST_F(StorageTest, FailedWalkReturnsItsStatusAndUnlocks) {
  RamStore store(kMiB);
  EXPECT_EQ(StorageWalk(store.get(), 0, 0, 0, FailingCallback, nullptr), STATUS_DISK_FULL);
  EXPECT_EQ(store->flags.load() & SF_LOCKED, 0u);
  // Proves the store is usable again after the failed walk.
  EXPECT_EQ(Write(store.get(), 0, Pattern(512, 1)), STATUS_SUCCESS);
}

TEST_F(StorageTest, FormattingRefusesOrdinaryWritesOnly) {
  RamStore store(kMiB);
  store->SetFormatting(true);
  EXPECT_EQ(Write(store.get(), 0, Pattern(512, 1)), STATUS_MEDIA_WRITE_PROTECTED);
  // WriteInternal still writes while formatting, and the data reads back.
  EXPECT_EQ(store->WriteInternal(0, Pattern(512, 9).data(), 512), STATUS_SUCCESS);
  EXPECT_EQ(Read(store.get(), 0, 512), Pattern(512, 9));
  store->SetFormatting(false);
  EXPECT_EQ(Write(store.get(), 0, Pattern(512, 1)), STATUS_SUCCESS);
}

// Globals, because the observer takes no context argument; they are reset before each release.
std::uint64_t nonZeroBytesAtRelease = 0;
std::uint64_t bytesSeenAtRelease = 0;

// Walks the segment list, counting every byte and the non-zero ones.
void CountNonZero(StorageObject* store) {
  for (STORAGE_SEGMENT* segment = store->segments; segment; segment = segment->next) {
    for (std::uint32_t i = 0; i < segment->length; ++i) nonZeroBytesAtRelease += segment->address[i] != 0;
    bytesSeenAtRelease += segment->length;
  }
}

TEST_F(StorageTest, WipedStoreHoldsOnlyZerosBeforeItsPagesAreFreed) {
  std::uint32_t cause = 0;
  TRANSFORM_CONTEXT* context = nullptr;
  ASSERT_EQ(TransformCreateContext(ALG_NULL, nullptr, &context, &cause), STATUS_SUCCESS);
  for (const bool wipe : {false, true}) {
    StorageObject* store = nullptr;
    ASSERT_EQ(StorageCreateMemory(2 * kMiB, 0, 0, context, &store), STATUS_SUCCESS);
    ASSERT_EQ(Write(store, 0, Pattern(2 * kMiB, 1)), STATUS_SUCCESS);
    nonZeroBytesAtRelease = 0;
    bytesSeenAtRelease = 0;
    StorageSetReleaseObserver(CountNonZero);
    StorageRelease(&store, wipe);
    // Clears the observer so later releases do not call it.
    StorageSetReleaseObserver(nullptr);
    EXPECT_EQ(store, nullptr);
    // The segments cover the header as well as the 2 MiB of data.
    EXPECT_EQ(bytesSeenAtRelease, 2 * kMiB + STORAGE_DATA_OFFSET);
    if (wipe) {
      EXPECT_EQ(nonZeroBytesAtRelease, 0u);
    } else {
      // Pattern yields a zero byte only once in every 256, so the unwiped store holds far more
      // than 1 MiB of non-zero bytes.
      EXPECT_GT(nonZeroBytesAtRelease, kMiB);
    }
  }
  TransformReleaseContext(&context);
}

TEST_F(StorageTest, FailedPageAllocationFreesEverything) {
  std::uint32_t cause = 0;
  TRANSFORM_CONTEXT* context = nullptr;
  ASSERT_EQ(TransformCreateContext(ALG_NULL, nullptr, &context, &cause), STATUS_SUCCESS);
  StorageObject* store = nullptr;
  // Far more than the machine has: the second page set cannot be had.
  EXPECT_EQ(StorageCreateMemory(1ull << 50, 0, 0, context, &store), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(store, nullptr);
  // Sizes so close to the top that size + header would wrap.
  for (const std::uint64_t size : {~0ull - 511, ~0ull - 4095, ~0ull - PAGE_SET_CHUNK + 1 - 4095}) {
    // Each size is rounded down to a multiple of 512 and must still fail cleanly, leaving store
    // null.
    EXPECT_EQ(StorageCreateMemory(size - size % 512, 0, 0, context, &store), STATUS_INSUFFICIENT_RESOURCES) << size;
    EXPECT_EQ(store, nullptr);
  }
  // Arms an injected failure for the Xmap tag; creation must undo its partial work, which TearDown
  // verifies.
  PoolInjectFailures(PoolTag("Xmap"), 0, 1);
  EXPECT_EQ(StorageCreateMemory(kMiB, 0, 0, context, &store), STATUS_INSUFFICIENT_RESOURCES);
  PoolInjectFailures(0, 0, 0);
  // A size that is not a multiple of 512 is rejected.
  EXPECT_EQ(StorageCreateMemory(kMiB + 1, 0, 0, context, &store), STATUS_INVALID_PARAMETER);
  TransformReleaseContext(&context);
}

TEST_F(StorageTest, PropertiesLiveInTheHeaderRecord) {
  RamStore store(kMiB);
  EXPECT_EQ(StorageReadProperties(store.get()), 0u);
  EXPECT_EQ(StorageWriteProperties(store.get(), 3), STATUS_SUCCESS);
  EXPECT_EQ(StorageReadProperties(store.get()), 3u);
  // The value is stored in the header array at IMAGE_HEADER_PROPERTIES.
  EXPECT_EQ(store->header[IMAGE_HEADER_PROPERTIES], 3);
}

TEST(TransformContext, NullAndXorAreMadeOtherAlgorithmsRefused) {
  struct Case {
    std::uint32_t algorithm;
    NTSTATUS status;
    std::uint32_t cause;
  } const cases[] = {
      {ALG_NULL, STATUS_SUCCESS, CONTEXT_CAUSE_NONE},
      {ALG_NONE, STATUS_INVALID_PARAMETER, CONTEXT_CAUSE_UNKNOWN_ALGORITHM},
      {ALG_XOR, STATUS_SUCCESS, CONTEXT_CAUSE_NONE},
      {7, STATUS_INVALID_PARAMETER, CONTEXT_CAUSE_UNKNOWN_ALGORITHM},
  };
  for (const Case& c : cases) {
    TRANSFORM_CONTEXT* context = nullptr;
    // Preset to 99 to show the cause is written even on success.
    std::uint32_t cause = 99;
    EXPECT_EQ(TransformCreateContext(c.algorithm, nullptr, &context, &cause), c.status);
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(context != nullptr, NT_SUCCESS(c.status));
    // Called for every case, including failures where context stayed null.
    TransformReleaseContext(&context);
  }
}

}  // namespace
