// Drive letters in-process: the engine with the mount manager over a temporary system hive.
#include "engine/letters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/engine_test_support.h"
#include "kernel-support/ks.h"
#include "platform/kernel/logon.h"
#include "platform/kernel/mountmgr.h"
#include "platform/kernel/object.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/mountmgr_test_support.h"

namespace {

using namespace enginetest;

// Operation codes of the link request. The test that sends operation 4 gets
// STATUS_INVALID_DEVICE_REQUEST.
constexpr std::uint32_t kOperationCreate = 1;
constexpr std::uint32_t kOperationDelete = 2;
constexpr std::uint32_t kOperationDropSession = 3;

// Fields of one link request. The default is a global letter create. Partition -1 goes out as
// 0xFFFFFFFF, and additionalCount is sent as given, whatever the vector holds.
struct LinkShape {
  std::uint32_t operation = kOperationCreate;
  std::uint64_t handle = 0;
  char16_t letter = 0;
  bool sessionOnly = false;
  std::uint64_t logonId = 0;
  std::int32_t partition = -1;
  std::vector<char16_t> additional;
  std::uint8_t additionalCount = 0;
};

// A link request as a client in user mode (or as a driver in kernel mode) sends it.
NTSTATUS Link(const LinkShape& s, KPROCESSOR_MODE mode = UserMode) {
  // Fixed-size input layout: letter at 0 (16 bits), logon id at 2 (64 bits), session-only byte at
  // 10, operation at 11 (32 bits), handle at 15 (64 bits), partition at 23 (32 bits), additional
  // count at 27, and 16-bit letters from 28.
  std::vector<std::uint8_t> buffer(VV_LINK_INPUT_SIZE);
  le::Put16(buffer.data(), s.letter);
  le::Put64(buffer.data() + 2, s.logonId);
  buffer[10] = s.sessionOnly;
  le::Put32(buffer.data() + 11, s.operation);
  le::Put64(buffer.data() + 15, s.handle);
  le::Put32(buffer.data() + 23, static_cast<std::uint32_t>(s.partition));
  buffer[27] = s.additionalCount;
  // Copies at most 26 entries, each two bytes from offset 28. Extra entries in the vector are
  // dropped, while additionalCount can still claim more.
  for (std::size_t i = 0; i < s.additional.size() && i < 26; ++i) le::Put16(buffer.data() + 28 + 2 * i, s.additional[i]);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  // The IRP is built with no buffers. SystemBuffer and the input length are then set by hand, so
  // the engine sees a buffered control request over the local vector. That vector lives until
  // IoCallDriverAndWait returns.
  IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_ENGINE_LINK, EngineControlDevice(), nullptr, 0, nullptr, 0, false,
                                           &event, &ioStatus);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.InputBufferLength = VV_LINK_INPUT_SIZE;
  irp->AssociatedIrp.SystemBuffer = buffer.data();
  // The requestor mode is what the engine sees as the caller's mode. Only the user-mode request is
  // refused for another user's session volume, as
  // AnotherUsersSessionVolumeIsRefusedFromUserModeOnly shows.
  irp->RequestorMode = mode;
  return IoCallDriverAndWait(EngineControlDevice(), irp, &event, &ioStatus);
}

NTSTATUS CreateLetter(std::uint64_t handle, char16_t letter, bool sessionOnly = false, std::uint64_t logonId = 0,
                      KPROCESSOR_MODE mode = UserMode) {
  // The defaults make a global letter with logon id 0, sent from user mode.
  LinkShape s;
  s.handle = handle;
  s.letter = letter;
  s.sessionOnly = sessionOnly;
  s.logonId = logonId;
  return Link(s, mode);
}

NTSTATUS DeleteLetter(std::uint64_t handle) {
  // A delete names only the handle; the letter and logon id stay 0.
  LinkShape s;
  s.operation = kOperationDelete;
  s.handle = handle;
  return Link(s);
}

std::u16string GlobalLink(char16_t letter) { return std::u16string(u"\\??\\") + letter + u':'; }

std::u16string SessionLink(std::uint64_t logonId, char16_t letter) {
  // Link inside the logon session's DosDevices directory. For logon 0x1234 and X this is
  // `\Sessions\0\DosDevices\00000000-00001234\X:`, as one test checks.
  return SeLogonSessionDosDevices(LUID::From(logonId)) + u"\\" + letter + u":";
}

std::u16string LinkTarget(std::u16string_view link) {
  std::u16string target;
  // Returns an empty string when the link does not exist or its query fails, so tests use empty()
  // to mean absent.
  return NT_SUCCESS(ObQuerySymbolicLinkTarget(link, &target)) ? target : std::u16string();
}

std::vector<std::uint8_t> Digest(const void* bytes, std::size_t length) {
  // SHA-512 of the bytes, 64 bytes long. A failing hash is recorded as a test failure.
  std::vector<std::uint8_t> digest(KS_SHA512_DIGEST_SIZE);
  EXPECT_EQ(KsSha512(bytes, length, digest.data()), STATUS_SUCCESS);
  return digest;
}

// The unique id a bare volume with a letter must carry.
std::vector<std::uint8_t> ExpectedUniqueId(char16_t letter) {
  // Hashes the UTF-16 link name `\DosDevices\X:` and the control device name separately. The two
  // 64-byte digests are joined into 128 bytes and hashed again, giving 64 bytes. Byte lengths are
  // size() * 2 because each char16_t is two bytes.
  const std::u16string link = std::u16string(u"\\DosDevices\\") + letter + u':';
  const std::u16string control = u"\\Device\\QuorvantineVolume";
  std::vector<std::uint8_t> both = Digest(link.data(), link.size() * 2);
  const std::vector<std::uint8_t> second = Digest(control.data(), control.size() * 2);
  both.insert(both.end(), second.begin(), second.end());
  return Digest(both.data(), both.size());
}

// In the query reply, the state word sits at 0 and the recorded letter at 16. The letter is 0 when
// none was ever given, and it stays recorded after a delete.
std::uint16_t LetterOf(std::uint64_t handle, std::uint32_t* state = nullptr) {
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(Query(handle, &reply), STATUS_SUCCESS);
  if (state) *state = le::Get32(reply.data());
  return le::Get16(reply.data() + 16);
}

// Runs the mount manager over a temporary hive and loads the engine as a driver on top of it, so
// letters reach both the object namespace and the MountedDevices key.
class LettersTest : public regtest::MountManagerHive {
 protected:
  void SetUp() override {
    regtest::MountManagerHive::SetUp();
    // Stops when the hive's setup failed fatally, so no driver is created over a broken registry.
    if (HasFatalFailure()) return;
    ASSERT_EQ(IoCreateDriver(u"morve", EngineEntry, nullptr, &driver_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Returns to the system identity before releasing the tokens and processes made by ActAs. All
    // volumes must be destroyed before the driver unloads, and no Xlnk blocks may remain after it.
    ActAsSystem();
    for (TOKEN* token : tokens_) token->Dereference();
    for (EPROCESS* process : processes_) process->Dereference();
    EXPECT_TRUE(Eventually(EveryVolumeDestroyed));
    IoUnloadDriver(driver_);
    EXPECT_EQ(PoolLiveBlocks(Tag("Xlnk")), 0);
    regtest::MountManagerHive::TearDown();
  }

  // The calling thread acts for a user of a logon session from here on.
  void ActAs(std::uint32_t uid, std::uint64_t logonId) {
    // Starts the logon session and makes a token whose uid and gid are both uid, bound to logonId.
    // It also makes a client process numbered 40000 + uid (uid 1000 gives 41000). Both are kept
    // until TearDown.
    SeLogonSessionStarted(LUID::From(logonId), uid, uid);
    TOKEN* token = SeCreateUserToken(uid, uid, {}, false, logonId, 1);
    EPROCESS* process = PsCreateClientProcess(40000 + uid, token);
    tokens_.push_back(token);
    processes_.push_back(process);
    PsSetCurrentThreadClient(process, token);
  }
  // A null token with the initial system process makes the thread act as the system again.
  static void ActAsSystem() { PsSetCurrentThreadClient(PsInitialSystemProcess(), nullptr); }

  // Looks for the value named `\DosDevices\X:` under the MountedDevices key. Returns false when
  // the key or the value is missing. An existing value must be REG_BINARY and is copied out only
  // when value is non-null.
  static bool DatabaseHolds(char16_t letter, std::vector<std::uint8_t>* value) {
    regtest::Key key;
    if (!NT_SUCCESS(regtest::OpenKey(&key, nullptr, kMountedDevicesKey))) return false;
    const std::u16string name = std::u16string(u"\\DosDevices\\") + letter + u':';
    regtest::ReadBack read = regtest::GetValue(key.Get(), name.c_str());
    if (!NT_SUCCESS(read.status)) return false;
    EXPECT_EQ(read.type, REG_BINARY);
    if (value) *value = read.data;
    return true;
  }

  DRIVER_OBJECT* driver_ = nullptr;
  std::vector<TOKEN*> tokens_;
  std::vector<EPROCESS*> processes_;
};

std::u16string DeviceNameOf(std::uint64_t handle) {
  // Reads the device name under a reference. A bad handle records a failure, but the null is still
  // dereferenced.
  VOLUME* volume = VolumeValidate(VolumeUnmask(handle));
  EXPECT_NE(volume, nullptr);
  const std::u16string name(StringView(*volume->deviceName));
  VolumeRelease(volume);
  return name;
}

TEST_F(LettersTest, InvalidLettersAreRefusedBeforeAnythingIsTouched) {
  const std::uint64_t handle = CreateVolume();
  // The character after Z (that is, '['), a digit and NUL are all outside the letters.
  for (const char16_t letter : {u'1', u'\0', u'['}) {
    EXPECT_EQ(CreateLetter(handle, letter), STATUS_OBJECT_NAME_INVALID) << static_cast<int>(letter);
  }
  LinkShape tooMany;
  tooMany.handle = handle;
  tooMany.letter = u'Q';
  // Claims 27 additional letters, one more than the 26 the buffer has room for.
  tooMany.additionalCount = 27;
  EXPECT_EQ(Link(tooMany), STATUS_INVALID_PARAMETER);
  LinkShape unknown;
  unknown.operation = 4;
  unknown.handle = handle;
  EXPECT_EQ(Link(unknown), STATUS_INVALID_DEVICE_REQUEST);
  // Flipping bit 4 of a valid handle gives one the engine does not know.
  EXPECT_EQ(CreateLetter(handle ^ 0x10, u'Q'), STATUS_INVALID_HANDLE);
  std::uint32_t state = 0;
  // None of the refused requests left a letter, a state bit or a global link.
  EXPECT_EQ(LetterOf(handle, &state), 0);
  EXPECT_FALSE(state & VS_HAS_LETTER);
  EXPECT_TRUE(LinkTarget(GlobalLink(u'Q')).empty());
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
}

TEST_F(LettersTest, GlobalLetterMakesLinkAndDatabaseValueAndRemovalTakesBoth) {
  EventSink sink;
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  const std::uint64_t handle = CreateVolume();
  // A lowercase letter is accepted and recorded uppercase; the link, the database value and the
  // query all name X.
  ASSERT_EQ(CreateLetter(handle, u'x'), STATUS_SUCCESS);
  EXPECT_TRUE(EqualsIgnoreCase(LinkTarget(GlobalLink(u'X')), DeviceNameOf(handle)));
  std::vector<std::uint8_t> value;
  ASSERT_TRUE(DatabaseHolds(u'X', &value));
  EXPECT_EQ(value, ExpectedUniqueId(u'X'));
  std::uint32_t state = 0;
  EXPECT_EQ(LetterOf(handle, &state), u'X');
  EXPECT_TRUE(state & VS_HAS_LETTER);
  // A volume holds one letter, so a second one is refused while the first stays.
  EXPECT_EQ(CreateLetter(handle, u'Y'), STATUS_TOO_MANY_LINKS);
  // By now two events have arrived, the last a letters change for this volume.
  ASSERT_TRUE(Eventually([&] { return sink.Events().size() == 2; }));
  EXPECT_EQ(sink.Events().back(), std::make_pair(ENGINE_EVENT_LETTERS, handle));

  ASSERT_EQ(DeleteLetter(handle), STATUS_SUCCESS);
  EXPECT_TRUE(LinkTarget(GlobalLink(u'X')).empty());
  EXPECT_FALSE(DatabaseHolds(u'X', nullptr));
  EXPECT_EQ(LetterOf(handle, &state), u'X');  // the letter stays recorded
  EXPECT_FALSE(state & VS_HAS_LETTER);
  ASSERT_TRUE(Eventually([&] { return sink.Events().size() == 3; }));
  EXPECT_EQ(sink.Events().back(), std::make_pair(ENGINE_EVENT_LETTERS, handle));
  // The letter can be given again once removed.
  ASSERT_EQ(CreateLetter(handle, u'W'), STATUS_SUCCESS);
  ASSERT_EQ(DeleteLetter(handle), STATUS_SUCCESS);
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
  ASSERT_EQ(sink.Register(0), STATUS_SUCCESS);
}

TEST_F(LettersTest, LetterHeldByAnotherVolumeCollidesAndLeavesNothing) {
  const std::uint64_t holder = CreateVolume();
  const std::uint64_t other = CreateVolume();
  ASSERT_EQ(CreateLetter(holder, u'X'), STATUS_SUCCESS);
  std::vector<std::uint8_t> before;
  ASSERT_TRUE(DatabaseHolds(u'X', &before));
  // Runs the collision first as a global letter, then as a session letter of logon 0x1234. Neither
  // run may touch the holder's link or database value, or leave a session link.
  for (const bool sessionOnly : {false, true}) {
    if (sessionOnly) ActAs(1000, 0x1234);
    EXPECT_EQ(CreateLetter(other, u'X', sessionOnly, sessionOnly ? 0x1234 : 0), STATUS_OBJECT_NAME_COLLISION);
    // Returns to the system before checking. The second round's ActAs starts the session again
    // from the system identity.
    ActAsSystem();
    std::uint32_t state = 0;
    LetterOf(other, &state);
    EXPECT_FALSE(state & VS_HAS_LETTER);
    EXPECT_TRUE(EqualsIgnoreCase(LinkTarget(GlobalLink(u'X')), DeviceNameOf(holder)));
    EXPECT_TRUE(LinkTarget(SessionLink(0x1234, u'X')).empty());
    std::vector<std::uint8_t> after;
    ASSERT_TRUE(DatabaseHolds(u'X', &after));
    EXPECT_EQ(after, before);  // the holder's database value survives
  }
  ASSERT_EQ(DeleteLetter(holder), STATUS_SUCCESS);
  EXPECT_EQ(Unmount(holder, false, false), STATUS_SUCCESS);
  EXPECT_EQ(Unmount(other, false, false), STATUS_SUCCESS);
}

TEST_F(LettersTest, SessionLetterLivesInTheLogonSessionAndEndsWithIt) {
  EventSink sink;
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  const std::uint64_t handle = CreateVolume();
  ActAs(1000, 0x1234);
  EXPECT_EQ(CreateLetter(handle, u'X', true, 0x9999), STATUS_ACCESS_DENIED);  // not the caller's logon
  // Logon id 0 is refused for a session letter as well.
  EXPECT_EQ(CreateLetter(handle, u'X', true, 0), STATUS_ACCESS_DENIED);
  ASSERT_EQ(CreateLetter(handle, u'X', true, 0x1234), STATUS_SUCCESS);
  ActAsSystem();
  EXPECT_EQ(SessionLink(0x1234, u'X'), u"\\Sessions\\0\\DosDevices\\00000000-00001234\\X:");
  EXPECT_TRUE(EqualsIgnoreCase(LinkTarget(SessionLink(0x1234, u'X')), DeviceNameOf(handle)));
  EXPECT_TRUE(LinkTarget(GlobalLink(u'X')).empty());
  // A session letter makes no global link and no database value.
  EXPECT_FALSE(DatabaseHolds(u'X', nullptr));
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(Query(handle, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply[42], 1);                       // session-only
  EXPECT_EQ(le::Get64(reply.data() + 34), 0x1234u);  // logon id
  EXPECT_EQ(le::Get32(reply.data() + 30), 1u);   // the caller's session

  // Ending the session removes its link and clears the letter state without any request from the
  // test.
  SeLogonSessionEnded(LUID::From(0x1234));
  EXPECT_TRUE(LinkTarget(SessionLink(0x1234, u'X')).empty());
  std::uint32_t state = 0;
  LetterOf(handle, &state);
  EXPECT_FALSE(state & VS_HAS_LETTER);
  // The sink then holds three events, the last a letters change for this volume.
  ASSERT_TRUE(Eventually([&] { return sink.Events().size() == 3; }));
  EXPECT_EQ(sink.Events().back(), std::make_pair(ENGINE_EVENT_LETTERS, handle));
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
  ASSERT_EQ(sink.Register(0), STATUS_SUCCESS);
}

TEST_F(LettersTest, DropRequestRemovesOnlyTheCallersSessionLetters) {
  const std::uint64_t mine = CreateVolume();
  const std::uint64_t theirs = CreateVolume();
  ActAs(1001, 0x2000);
  ASSERT_EQ(CreateLetter(theirs, u'T', true, 0x2000), STATUS_SUCCESS);
  ActAs(1000, 0x1234);
  ASSERT_EQ(CreateLetter(mine, u'M', true, 0x1234), STATUS_SUCCESS);
  LinkShape drop;
  drop.operation = kOperationDropSession;
  drop.logonId = 0x2000;
  // A drop must name the caller's own logon; 0x2000 belongs to the other user.
  EXPECT_EQ(Link(drop), STATUS_ACCESS_DENIED);
  drop.logonId = 0x1234;
  EXPECT_EQ(Link(drop), STATUS_SUCCESS);
  ActAsSystem();
  std::uint32_t state = 0;
  LetterOf(mine, &state);
  EXPECT_FALSE(state & VS_HAS_LETTER);
  EXPECT_TRUE(LinkTarget(SessionLink(0x1234, u'M')).empty());
  LetterOf(theirs, &state);
  EXPECT_TRUE(state & VS_HAS_LETTER);
  // The other user's session link survives, and the system can still delete it through the volume.
  EXPECT_FALSE(LinkTarget(SessionLink(0x2000, u'T')).empty());
  ASSERT_EQ(DeleteLetter(theirs), STATUS_SUCCESS);
  EXPECT_TRUE(LinkTarget(SessionLink(0x2000, u'T')).empty());
  EXPECT_EQ(Unmount(mine, false, false), STATUS_SUCCESS);
  EXPECT_EQ(Unmount(theirs, false, false), STATUS_SUCCESS);
}

TEST_F(LettersTest, AnotherUsersSessionVolumeIsRefusedFromUserModeOnly) {
  const std::uint64_t handle = CreateVolume();
  ActAs(1000, 0x1234);
  ASSERT_EQ(CreateLetter(handle, u'X', true, 0x1234), STATUS_SUCCESS);
  // The first session letter made user 1000 the owner, and deleting the letter does not clear
  // that.
  ASSERT_EQ(DeleteLetter(handle), STATUS_SUCCESS);
  ActAs(1001, 0x2000);
  EXPECT_EQ(CreateLetter(handle, u'X', true, 0x2000), STATUS_ACCESS_DENIED);
  // The same request from kernel mode passes the owner check and makes user 1001 the owner.
  EXPECT_EQ(CreateLetter(handle, u'X', true, 0x2000, KernelMode), STATUS_SUCCESS);
  ASSERT_EQ(DeleteLetter(handle), STATUS_SUCCESS);
  // The owner is the second user now, and the first is refused.
  ActAs(1000, 0x1234);
  EXPECT_EQ(CreateLetter(handle, u'X', true, 0x1234), STATUS_ACCESS_DENIED);
  ActAsSystem();
  EXPECT_EQ(Unmount(handle, false, false), STATUS_SUCCESS);
}

TEST_F(LettersTest, UnmountOfALetteredVolumeCompletesWhenTheLetterGoes) {
  EventSink sink;
  ASSERT_EQ(sink.Register(0x7000), STATUS_SUCCESS);
  const std::uint64_t handle = CreateVolume();
  ASSERT_EQ(CreateLetter(handle, u'R'), STATUS_SUCCESS);
  // The unmount succeeds, but the volume stays, unmounted and still counted, with its letter
  // recorded until the letter is deleted.
  ASSERT_EQ(Unmount(handle, false, true), STATUS_SUCCESS);
  std::uint32_t state = 0;
  EXPECT_EQ(LetterOf(handle, &state), u'R');
  EXPECT_FALSE(state & VS_MOUNTED);
  EXPECT_EQ(VolumeCount(), 1u);
  ASSERT_EQ(DeleteLetter(handle), STATUS_SUCCESS);
  EXPECT_TRUE(Eventually(EveryVolumeDestroyed));
  // Five events in all, the last the volume's destruction.
  EXPECT_TRUE(Eventually([&] { return sink.Events().size() == 5 && sink.Events().back().first == ENGINE_EVENT_DESTROYED; }));
  ASSERT_EQ(sink.Register(0), STATUS_SUCCESS);
}

TEST_F(LettersTest, EndedLogonSessionRemovesAnUnmountedVolumeThatWaitedForItsLetter) {
  const std::uint64_t handle = CreateVolume();
  ActAs(1000, 0x1234);
  ASSERT_EQ(CreateLetter(handle, u'S', true, 0x1234), STATUS_SUCCESS);
  ActAsSystem();
  ASSERT_EQ(Unmount(handle, true, false), STATUS_SUCCESS);
  EXPECT_EQ(VolumeCount(), 1u);
  // Here the unmount waits on a session letter, so ending the logon session removes the letter and
  // with it the volume.
  SeLogonSessionEnded(LUID::From(0x1234));
  EXPECT_TRUE(Eventually(EveryVolumeDestroyed));
}

}  // namespace
