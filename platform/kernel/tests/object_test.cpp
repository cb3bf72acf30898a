/*
 * Tests the kernel object namespace: directories, devices and symbolic links are created by path,
 * looked up, resolved and deleted, and a handle is checked for the reference it holds on its
 * object. Each test uses its own top-level directory name. The first test tears down in reverse
 * order of creation: links first, then the device, then the driver that owns the device.
 */
#include <gtest/gtest.h>

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"

namespace {

// Wraps RtlInitUnicodeString so a counted string can be built in one expression; the callers pass
// string literals, which live for the whole program.
UNICODE_STRING U(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

// Driver entry that does nothing and succeeds, so IoCreateDriver can finish without any driver
// setup.
NTSTATUS NoEntry(DRIVER_OBJECT*, UNICODE_STRING*) { return STATUS_SUCCESS; }

}  // namespace

TEST(ObjectNamespace, LinksAreFollowedCaseInsensitively) {
  ASSERT_EQ(ObCreateDirectory(u"\\NsTest"), STATUS_SUCCESS);
  DRIVER_OBJECT* driver = nullptr;
  ASSERT_EQ(IoCreateDriver(u"NsTestDriver", NoEntry, nullptr, &driver), STATUS_SUCCESS);
  UNICODE_STRING name = U(u"\\NsTest\\Target");
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);

  UNICODE_STRING link = U(u"\\NsTest\\Alias");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  // Creating an existing link name again must be refused with a collision, not replace the first
  // link.
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
  UNICODE_STRING chained = U(u"\\NsTest\\Second");
  // The target is spelled in a different case from the link it names, so reaching the device
  // requires a case-insensitive match and then a second link hop.
  UNICODE_STRING aliasTarget = U(u"\\nstest\\ALIAS");
  ASSERT_EQ(IoCreateSymbolicLink(&chained, &aliasTarget), STATUS_SUCCESS);

  KObject* found = nullptr;
  // Lookup follows two links: Second to \nstest\ALIAS, then Alias to \NsTest\Target, ending at the
  // device. A successful lookup hands back a reference, which is why Dereference follows.
  ASSERT_EQ(ObLookupObject(u"\\NSTEST\\second", &found), STATUS_SUCCESS);
  EXPECT_EQ(found, device);
  found->Dereference();
  std::u16string target;
  ASSERT_EQ(ObQuerySymbolicLinkTarget(u"\\NsTest\\Alias", &target), STATUS_SUCCESS);
  EXPECT_EQ(target, u"\\NsTest\\Target");
  // Only the linked prefix is rewritten; the remaining component \file.txt is appended to the
  // final target.
  EXPECT_EQ(ObResolvePath(u"\\NsTest\\Second\\file.txt"), u"\\NsTest\\Target\\file.txt");

  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  // With Alias deleted, the chain through Second is broken, so the lookup fails even though Second
  // itself still exists.
  EXPECT_EQ(ObLookupObject(u"\\NsTest\\Second", &found), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoDeleteSymbolicLink(&name), STATUS_OBJECT_TYPE_MISMATCH) << "a device is not a link";
  IoDeleteSymbolicLink(&chained);
  IoDeleteDevice(device);
  // Deleting the device also removes its name from the namespace.
  EXPECT_EQ(ObLookupObject(u"\\NsTest\\Target", &found), STATUS_OBJECT_NAME_NOT_FOUND);
  IoUnloadDriver(driver);
}

TEST(ObjectNamespace, InsertNeedsAnExistingDirectory) {
  ASSERT_EQ(ObCreateDirectory(u"\\NsTest2"), STATUS_SUCCESS);
  EXPECT_EQ(ObCreateDirectory(u"\\NsTest2\\Missing\\Child"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(ObCreateDirectory(u"\\NsTest2\\Child"), STATUS_SUCCESS);
  std::u16string names;
  ASSERT_EQ(ObListDirectory(u"\\nstest2", &names), STATUS_SUCCESS);
  EXPECT_EQ(names, std::u16string(u"Child", 5) + u'\0');
}

TEST(ObjectNamespace, HandlesReferenceTheirObjectUntilClosed) {
  // The new object starts with one reference owned by the test, so opening a handle must raise the
  // count to 2.
  auto* event = new KEVENT;
  HANDLE handle = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(event, &handle), STATUS_SUCCESS);
  EXPECT_EQ(event->ReferenceCount(), 2);
  void* object = nullptr;
  // Asking for the wrong object type fails and leaves the output null, so the caller has nothing
  // to release.
  EXPECT_EQ(ObReferenceObjectByHandle(handle, ObjectType::Thread, &object), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(event->ReferenceCount(), 1);
  // Drops the creator's reference, the last one once the handle is closed.
  event->Dereference();
}
