/*
 * Runs the engine's driver entry against a fresh system hive, where it fails with
 * STATUS_OBJECT_NAME_NOT_FOUND. It then checks that the failed start leaves nothing behind: no
 * driver object, no control device or link, no started kernel-support layer, no options key and no
 * live pool block.
 */
#include <gtest/gtest.h>

#include "engine/control.h"
#include "engine/driver_entry.h"
#include "kernel-support/ks.h"
#include "platform/kernel/registry.h"

TEST(EngineStart, WithoutTheBusNothingIsLeftBehind) {
  ObCreateDirectory(u"\\Device");
  ObCreateDirectory(u"\\??");
  UNICODE_STRING systemRoot = UnicodeStringOver(u"\\SystemRoot");
  UNICODE_STRING windows = UnicodeStringOver(u"\\??\\/tmp/windows");
  IoCreateSymbolicLink(&systemRoot, &windows);
  // The process id keeps the hive file of one run apart from any other run going on at the same
  // time.
  const std::string hive = "/tmp/qv-engine-start-" + std::to_string(getpid()) + ".db";
  ASSERT_EQ(RegistryMountSystemHive(hive), STATUS_SUCCESS);

  UNICODE_STRING path = UnicodeStringOver(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZUZAZadiva");
  DRIVER_OBJECT* driver = nullptr;
  EXPECT_EQ(IoCreateDriver(u"ZUZAZadiva", EngineDriverEntry, &path, &driver), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(driver, nullptr);
  KObject* object = nullptr;
  EXPECT_EQ(ObLookupObject(ENGINE_CONTROL_DEVICE_NAME, &object), STATUS_OBJECT_NAME_NOT_FOUND);
  std::u16string target;
  EXPECT_EQ(ObQuerySymbolicLinkTarget(ENGINE_CONTROL_LINK_NAME, &target), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(KsIsStarted());
  EXPECT_EQ(EngineOptionsKey(), nullptr);
  EXPECT_EQ(PoolLiveBlocks(0), 0) << "the tables and names are freed";

  // The hive is unmounted before its file is removed from the host.
  RegistryUnmountAll();
  std::remove(hive.c_str());
}
