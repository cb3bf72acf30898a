/*
 * Tests a running host with the hosttest driver loaded, from the client side. Each HostTest starts
 * its own HostProcess, passing the driver image on the command line and a per-process marker path
 * through the environment. Tests reach the driver through CreateFileW and DeviceIoControl, through
 * the device files under the run folder, and through raw messages on the host's seqpacket socket.
 * The APC test uses two atomics shared with RecordApc, and the shutdown test checks the marker
 * that the driver writes on IRP_MJ_SHUTDOWN.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/host/protocol.h"
#include "platform/kernel/io.h"
#include "platform/user/host_connection.h"
#include "platform/user/win32.h"
#include "tests/support/host_process.h"

namespace {

// These codes must equal the ones the test driver switches on, or every request falls to its
// default branch and fails.
constexpr DWORD kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kQueueApc = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kSlow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The unprivileged uid and gid that RunAsUser switches to, so the driver and device security see a
// caller that is not root.
constexpr unsigned kNobody = 65534;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes running side by side from sharing one marker.
    marker_ = std::filesystem::temp_directory_path() / ("qvhost-shutdown-" + std::to_string(getpid()));
    // A marker left over from an earlier run would make the shutdown test pass without this host
    // writing it.
    std::filesystem::remove(marker_);
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"--driver", "hosttest=" + HostProcess::BinDir() + "/hosttest.sys"},
        std::vector<std::string>{"HOSTTEST_SHUTDOWN_MARKER=" + marker_.string()});
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
  }
  void TearDown() override { std::filesystem::remove(marker_); }

  std::string DiskFile() const { return host_->RunDir() + "/devices/HostTestDisk"; }

  std::filesystem::path marker_;
  std::unique_ptr<HostProcess> host_;
};

// Echoes three bytes through the test driver; returns the uid the driver saw, or -1.
long EchoUid() {
  HANDLE h = CreateFileW(u"\\\\.\\HostTest", GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS, 0, nullptr, 3, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const std::uint8_t input[3] = {1, 2, 3};
  std::uint8_t output[7] = {};
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, kEcho, input, 3, output, sizeof output, &returned, nullptr);
  CloseHandle(h);
  // The driver adds one to each input byte and appends the 4 uid bytes: {1,2,3} becomes
  // {2,3,4,uid}, 7 bytes in all.
  if (!ok || returned != 7 || output[0] != 2 || output[2] != 4) return -1;
  std::uint32_t uid;
  // The driver copies the uid with memcpy in the same way, so both sides use host byte order.
  std::memcpy(&uid, output + 3, 4);
  return uid;
}

// Written by RecordApc on the thread that runs the APC, and read back by the test after its
// alertable wait.
std::atomic<std::uint64_t> apcContext{0};
std::atomic<std::uint64_t> apcArgument{0};
void RecordApc(std::uint64_t context, std::uint64_t argument1, std::uint64_t) {
  apcContext = context;
  apcArgument = argument1;
}

}  // namespace

TEST_F(HostTest, ControlRequestsRunWithTheCallersIdentity) {
  EXPECT_EQ(EchoUid(), 0);
  // The lambda captures nothing, so it converts to the plain function pointer RunAsUser takes; the
  // child reports 0 only when the driver saw kNobody.
  const int childUid = RunAsUser(kNobody, kNobody, [](void*) { return EchoUid() == kNobody ? 0 : 1; }, nullptr);
  EXPECT_EQ(childUid, 0) << "the driver must see the unprivileged caller, not the host";

  std::uint8_t output[2];
  DWORD returned = 0;
  // With 1 input byte the driver needs at least 5 output bytes; 2 makes it answer
  // STATUS_BUFFER_TOO_SMALL, which the caller sees as ERROR_INSUFFICIENT_BUFFER.
  HANDLE h = CreateFileW(u"\\\\.\\HostTest", 0, 0, nullptr, 3, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(h, kEcho, "x", 1, output, sizeof output, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A handle value that CreateFileW did not return here.
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x999), kEcho, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(u"\\\\.\\NoSuchDevice", 0, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(HostTest, DeviceFilesShowTheDiskAndFollowItsSecurity) {
  struct stat st {};
  ASSERT_EQ(stat(DiskFile().c_str(), &st), 0);
  // The host takes the size from the driver's length answer, kDiskBytes.
  EXPECT_EQ(st.st_size, 1 << 20);

  std::vector<char> pattern(64 * 1024);
  // Bytes that vary with position, so data landing at the wrong offset shows up as a mismatch.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7);
  const int fd = open(DiskFile().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, pattern.data(), pattern.size(), 4096), static_cast<ssize_t>(pattern.size()));
  std::vector<char> back(pattern.size());
  ASSERT_EQ(pread(fd, back.data(), back.size(), 4096), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, pattern);
  // An offset equal to the device size gets STATUS_END_OF_FILE from the driver, which reads as 0
  // bytes.
  EXPECT_EQ(pread(fd, back.data(), back.size(), 1 << 20), 0) << "end of the device";
  close(fd);

  std::string path = DiskFile();
  // The path goes through the void* argument because the lambda cannot capture it.
  EXPECT_EQ(RunAsUser(kNobody, kNobody, [](void* p) {
              const char* file = static_cast<std::string*>(p)->c_str();
              const int rw = open(file, O_RDWR);
              // The disk's descriptor grants users read access only, so a read-write open must
              // fail with EACCES.
              if (rw >= 0 || errno != EACCES) return 1;  // users may only read this disk
              const int ro = open(file, O_RDONLY);
              if (ro < 0) return 2;
              char byte;
              const bool read = pread(ro, &byte, 1, 4096) == 1;
              close(ro);
              return read ? 0 : 3;
            }, &path),
            0);
}

// An O_DIRECT open takes the kernel's direct-I/O path, which splits a transfer larger than
// one request (512 KiB) into requests served in parallel; a plain open goes to the device
// in order. Both must see the device's own bytes, across the split points and up to its end.
TEST_F(HostTest, DirectAndPlainOpensOfADeviceFileSeeEachOthersWrites) {
  // 256 KiB plus 768 KiB ends exactly at the 1 MiB device end, and the 512 KiB split inside the
  // transfer falls at absolute offset 768 KiB.
  constexpr std::size_t kSpan = 768 * 1024;
  constexpr off_t kAt = 256 * 1024;
  constexpr std::size_t kSplit = 512 * 1024;
  const int direct = open(DiskFile().c_str(), O_RDWR | O_DIRECT);
  const int plain = open(DiskFile().c_str(), O_RDWR);
  ASSERT_GE(direct, 0);
  ASSERT_GE(plain, 0);
  void* aligned = nullptr;
  // O_DIRECT needs an aligned buffer, so the data goes through this page-aligned copy instead of
  // the vector.
  ASSERT_EQ(posix_memalign(&aligned, 4096, kSpan), 0);
  auto* io = static_cast<char*>(aligned);

  std::vector<char> expected(kSpan);
  // The i / 4096 term makes each 4 KiB page differ, so swapped or repeated pages do not compare
  // equal.
  for (std::size_t i = 0; i < kSpan; ++i) expected[i] = static_cast<char>(i * 13 + i / 4096);
  std::memcpy(io, expected.data(), kSpan);
  ASSERT_EQ(pwrite(direct, io, kSpan, kAt), static_cast<ssize_t>(kSpan));
  std::vector<char> back(kSpan);
  ASSERT_EQ(pread(plain, back.data(), kSpan, kAt), static_cast<ssize_t>(kSpan));
  EXPECT_EQ(back, expected);

  // A plain write straddling a split point, read back through the direct open.
  const std::vector<char> patch(8192, 'p');
  // 8192 bytes from 4 KiB before the split point, at absolute 764 KiB, half on each side of it.
  ASSERT_EQ(pwrite(plain, patch.data(), patch.size(), kAt + kSplit - 4096), static_cast<ssize_t>(patch.size()));
  // The expected buffer is indexed from kAt, so the same patch lands at kSplit - 4096.
  std::memcpy(expected.data() + kSplit - 4096, patch.data(), patch.size());
  ASSERT_EQ(pread(direct, io, kSpan, kAt), static_cast<ssize_t>(kSpan));
  EXPECT_EQ(std::memcmp(io, expected.data(), kSpan), 0);

  // 768 KiB asked at 896 KiB: the driver clamps the length to kDiskBytes - offset, which is 128
  // KiB.
  EXPECT_EQ(pread(direct, io, kSpan, (1 << 20) - 128 * 1024), 128 * 1024) << "cut at the end of the device";
  std::free(aligned);
  close(direct);
  close(plain);
}

TEST_F(HostTest, ApcsReachTheThreadBoundToTheHost) {
  const HANDLE thread = BindCurrentThreadForApcs();
  ASSERT_NE(thread, nullptr);
  HANDLE h = CreateFileW(u"\\\\.\\HostTest", 0, 0, nullptr, 3, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::uint8_t input[24];
  // The 24 bytes the driver reads as three little-endian values: thread handle, routine, then the
  // context that comes back as 42.
  const std::uint64_t values[3] = {reinterpret_cast<std::uint64_t>(thread),
                                   reinterpret_cast<std::uint64_t>(&RecordApc), 42};
  std::memcpy(input, values, sizeof input);
  DWORD returned;
  ASSERT_TRUE(DeviceIoControl(h, kQueueApc, input, sizeof input, nullptr, 0, &returned, nullptr));
  // An alertable wait returns WAIT_IO_COMPLETION once a queued APC has run on this thread.
  EXPECT_EQ(SleepEx(10000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(apcContext.load(), 42u);
  // The driver always passes 7 as the APC's first argument.
  EXPECT_EQ(apcArgument.load(), 7u);
  // A short second wait that times out with 0 shows that exactly one APC was queued.
  EXPECT_EQ(SleepEx(50, TRUE), 0u) << "nothing more queued";
  CloseHandle(h);
}

TEST_F(HostTest, BadMessagesAndVanishingClientsLeaveOthersServed) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (host_->RunDir() + "/host.sock").c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::uint8_t garbage[3] = {1, 2, 3};
  // Shorter than any header, so the host cannot frame it and sends no answer.
  send(fd, garbage, sizeof garbage, 0);
  auto unknownKind = hostproto::Header(static_cast<hostproto::Kind>(999), 5, 0);
  send(fd, unknownKind.data(), unknownKind.size(), 0);
  auto truncatedOpen = hostproto::Header(hostproto::Kind::Open, 6, 0);
  truncatedOpen.push_back(1);
  send(fd, truncatedOpen.data(), truncatedOpen.size(), 0);
  auto lyingOpen = hostproto::Header(hostproto::Kind::Open, 7, 0);
  hostproto::Put32(lyingOpen, 0);
  hostproto::Put16(lyingOpen, 4000);  // announces more name than it carries
  send(fd, lyingOpen.data(), lyingOpen.size(), 0);
  // Over kMaxMessage, so it gets no answer either; only the three well-framed messages between are
  // counted.
  std::vector<std::uint8_t> huge(hostproto::kMaxMessage + 100, 0xAB);
  send(fd, huge.data(), huge.size(), 0);
  std::vector<std::uint8_t> answer(256);
  int answers = 0;
  timeval timeout{2, 0};
  // The 2 s timeout ends the loop if fewer than three answers arrive, instead of blocking forever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  while (answers < 3 && recv(fd, answer.data(), answer.size(), 0) > 0) ++answers;
  EXPECT_EQ(answers, 3) << "each well-framed request gets an answer, even a wrong one";

  // A client that leaves in the middle of a request.
  auto open = hostproto::Header(hostproto::Kind::Open, 8, 0);
  std::u16string name = u"\\??\\HostTest";
  // Open payload: a 32-bit zero, the name's length in bytes (two per UTF-16 unit), then the units.
  hostproto::Put32(open, 0);
  hostproto::Put16(open, static_cast<std::uint16_t>(name.size() * 2));
  for (char16_t c : name) hostproto::Put16(open, c);
  send(fd, open.data(), open.size(), 0);
  ASSERT_GT(recv(fd, answer.data(), answer.size(), 0), 0);
  hostproto::Message reply;
  ASSERT_TRUE(hostproto::Message::Parse(answer.data(), answer.size(), &reply));
  // The opened handle sits 8 bytes long at payload offset 12 of the reply.
  const std::uint64_t handle = hostproto::Get(reply.payload + 12, 8);
  auto slow = hostproto::Header(hostproto::Kind::DeviceControl, 9, handle);
  hostproto::Put32(slow, kSlow);
  hostproto::Put32(slow, 0);
  // The driver holds kSlow for 1500 ms, so the socket closes while the request is still running.
  send(fd, slow.data(), slow.size(), 0);
  close(fd);

  EXPECT_EQ(EchoUid(), 0) << "another client is still served";
}

TEST_F(HostTest, TerminationSendsShutdownToRegisteredDevices) {
  // Stopping the host delivers IRP_MJ_SHUTDOWN to the disk, the device registered for it, whose
  // handler creates the marker.
  EXPECT_EQ(host_->Stop(), 0);
  EXPECT_TRUE(std::filesystem::exists(marker_));
  EXPECT_FALSE(std::filesystem::exists(host_->RunDir() + "/host.sock"));
}

TEST(HostAbsent, OpeningWithoutAHostSaysFileNotFound) {
  // Points clients at a run folder that does not exist; setenv lasts for the rest of this process.
  setenv("QUORVANTINE_RUN", "/nonexistent-quorvantine-run", 1);
  EXPECT_EQ(CreateFileW(u"\\\\.\\HostTest", 0, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
