/*
 * Checks the basic support layer: pool allocation and release, the random source, SHA-512, the
 * version answers, driver start and stop, and the object handle and name helpers. Where a test
 * allocates under a pool tag, it ends by checking that no block under that tag is still live.
 */
#include <gtest/gtest.h>

#include <set>

#include "kernel-support/ks.h"
#include "platform/kernel/io.h"

TEST(KsAllocation, ZeroSizeAndReleaseConvention) {
  // A zero-size request returns null and counts no block under the tag.
  EXPECT_EQ(KsAllocate(0, PoolTag("Xtst")), nullptr);
  void* block = KsAllocate(24, PoolTag("Xtst"));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xtst")), 1);
  // KsRelease takes the pointer's address so it can clear it; a second call on the cleared pointer
  // does nothing.
  KsRelease(&block);
  EXPECT_EQ(block, nullptr);
  KsRelease(&block);  // a null pointer is fine
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xtst")), 0);
}

TEST(KsRandomSource, CallsInTheSameTickDiffer) {
  std::set<std::uint32_t> values;
  for (int i = 0; i < 1000; ++i) values.insert(KsRandom());
  EXPECT_GT(values.size(), 990u);
}

TEST(KsDigest, Sha512OfAbc) {
  std::uint8_t digest[KS_SHA512_DIGEST_SIZE];
  // Checks the first and last bytes of the known SHA-512 digest of "abc", then the first byte for
  // empty input given as null with length 0.
  ASSERT_EQ(KsSha512("abc", 3, digest), STATUS_SUCCESS);
  EXPECT_EQ(digest[0], 0xdd);
  EXPECT_EQ(digest[63], 0x9f);
  ASSERT_EQ(KsSha512(nullptr, 0, digest), STATUS_SUCCESS);
  EXPECT_EQ(digest[0], 0xcf);
}

TEST(KsVersion, TakesTheNewestPaths) {
  EXPECT_TRUE(KsIsLaterThan61());
  EXPECT_TRUE(KsIsMajorAbove5());
  EXPECT_FALSE(KsIsVersion60());
  EXPECT_FALSE(KsIsServer());
  EXPECT_EQ(KsLargestTransfer(), 0xFFFFF000u);
}

namespace {
NTSTATUS EmptyEntry(DRIVER_OBJECT*, UNICODE_STRING*) { return STATUS_SUCCESS; }
}  // namespace

TEST(KsStartStop, RecordsTheDriverAndAsksForReinitialisationWithoutSystemRoot) {
  DRIVER_OBJECT* driver = nullptr;
  ASSERT_EQ(IoCreateDriver(u"kstest", EmptyEntry, nullptr, &driver), STATUS_SUCCESS);
  UNICODE_STRING registry = UnicodeStringOver(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kstest");
  // Without a \SystemRoot link, start asks for reinitialisation. The driver still counts as
  // started, and its service name, the last part of the registry path, is recorded.
  EXPECT_EQ(KsStart(driver, &registry), STATUS_REINITIALIZATION_NEEDED);
  EXPECT_TRUE(KsIsStarted());
  EXPECT_EQ(StringView(*KsServiceName()), u"kstest");
  EXPECT_EQ(StringView(*KsRegistryPath()), StringView(registry));
  EXPECT_EQ(KsHomeProcess(), PsInitialSystemProcess());
  KsStop();

  UNICODE_STRING link = UnicodeStringOver(u"\\SystemRoot");
  UNICODE_STRING windows = UnicodeStringOver(u"\\Device\\HostRoot\\var\\lib\\quorvantine\\windows");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &windows), STATUS_SUCCESS);
  EXPECT_EQ(KsStart(driver, &registry), STATUS_SUCCESS);
  // With the link present, the drivers path is the link target followed by \System32\Drivers.
  EXPECT_EQ(StringView(*KsDriversPath()), u"\\Device\\HostRoot\\var\\lib\\quorvantine\\windows\\System32\\Drivers");
  KsStop();
  EXPECT_FALSE(KsIsStarted());
  IoDeleteSymbolicLink(&link);
  IoUnloadDriver(driver);
  EXPECT_EQ(PoolLiveBlocks(PoolTag("Xsu ")), 0);
  EXPECT_EQ(KsStart(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(KsObjects, HandleAndNameHelpers) {
  auto* event = new KEVENT;
  void* handle = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(event, &handle), STATUS_SUCCESS);
  void* object = nullptr;
  ASSERT_EQ(KsReferenceObjectByHandle(handle, &object), STATUS_SUCCESS);
  EXPECT_EQ(object, event);
  EXPECT_EQ(KsDereferenceObject(&object), STATUS_SUCCESS);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(KsCloseHandle(&handle), STATUS_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  void* bogus = reinterpret_cast<void*>(0x8000000000000abcull);
  EXPECT_EQ(KsCloseHandle(&bogus), STATUS_INVALID_HANDLE);
  EXPECT_NE(bogus, nullptr) << "cleared only on success";
  EXPECT_EQ(KsReferenceObject(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsQueryObjectName(nullptr, nullptr), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(ObCreateDirectory(u"\\KsNames"), STATUS_SUCCESS);
  KObject* directory = nullptr;
  // The lower-case lookup finds the directory, while the name query returns the case it was
  // created with.
  ASSERT_EQ(ObLookupObject(u"\\ksnames", &directory), STATUS_SUCCESS);
  UNICODE_STRING* name = nullptr;
  ASSERT_EQ(KsQueryObjectName(directory, &name), STATUS_SUCCESS);
  EXPECT_EQ(StringView(*name), u"\\KsNames");
  KsReleaseString(&name);
  directory->Dereference();
  // The event is released through its reference count rather than delete.
  event->Dereference();
}
