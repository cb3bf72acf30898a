// A started mount manager on a system hive, with the object directories it works in, for
// the tests of the mount manager and of its callers.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/io.h"
#include "platform/kernel/mountmgr.h"
#include "platform/kernel/object.h"
#include "platform/kernel/tests/registry_test_support.h"

namespace regtest {

class MountManagerHive : public SystemHive {
 protected:
  void SetUp() override {
    SystemHive::SetUp();
    if (HasFatalFailure()) return;
    ObCreateDirectory(u"\\Device");
    ObCreateDirectory(u"\\??");
    UNICODE_STRING dosDevices = UnicodeStringOver(u"\\DosDevices");
    UNICODE_STRING global = UnicodeStringOver(u"\\??");
    IoCreateSymbolicLink(&dosDevices, &global);
    ASSERT_EQ(MountMgrStart(), STATUS_SUCCESS);
  }
  void TearDown() override {
    MountMgrStop();
    SystemHive::TearDown();
  }
};

}  // namespace regtest
