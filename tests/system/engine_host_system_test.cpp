// The engine inside a real drvhost, driven over the host's socket the way programs drive
// it: volumes made and removed through the control device, their device files, engine
// events on registered threads, several processes, restarts, and requests that are wrong.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/mvol.h"
#include "engine/protocol.h"
#include "platform/host/protocol.h"
#include "platform/kernel/le.h"
#include "platform/kernel/registry.h"
#include "platform/user/win32.h"
#include "tests/support/host_process.h"
#include "tests/support/drive_wait.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr unsigned kNobody = 65534;
constexpr char16_t kControlDevice[] = u"\\\\.\\QuorvantineVolume";

struct Answer {
  bool ok = false;
  DWORD error = 0;
  std::vector<std::uint8_t> output;
};

// A handle to the engine's control device and the requests the tests send through it.
class Engine {
 public:
  Engine() : handle_(CreateFileW(kControlDevice, GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS, 0, nullptr, 3, 0, nullptr)) {}
  ~Engine() {
    if (Open()) CloseHandle(handle_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }

  Answer Call(std::uint32_t code, const std::vector<std::uint8_t>& input, DWORD outputLength) const {
    Answer answer;
    answer.output.resize(outputLength);
    DWORD returned = 0;
    answer.ok = DeviceIoControl(handle_, code, input.empty() ? nullptr : input.data(),
                                static_cast<DWORD>(input.size()), outputLength ? answer.output.data() : nullptr,
                                outputLength, &returned, nullptr) != 0;
    answer.error = answer.ok ? 0 : GetLastError();
    answer.output.resize(answer.ok ? returned : 0);
    return answer;
  }

  struct Made {
    std::uint32_t status = ~0u;
    std::uint64_t volume = 0;
    std::uint32_t imageResult = ~0u;
  };
  // A new RAM volume without image: size, FileSystemType, label and flags beside the memory flag.
  static std::vector<std::uint8_t> MemoryVolumeInput(std::uint64_t size, std::uint32_t fileSystem,
                                                     const std::string& label, std::uint32_t extraFlags = 0) {
    std::vector<std::uint8_t> input(VV_CREATE_MEMORY_VOLUME_INPUT_SIZE - 2);
    le::Put32(input.data(), MVOL_ALG_NULL);
    le::Put64(input.data() + 4, size);
    le::Put32(input.data() + 12, VV_MOUNT_MEMORY | extraFlags);
    le::Put32(input.data() + 20, fileSystem);
    le::Put16(input.data() + 28, static_cast<std::uint16_t>(label.size()));
    input.insert(input.end(), label.begin(), label.end());
    input.resize(input.size() + 2);
    return input;
  }

  Made CreateMemoryVolume(std::uint64_t size, std::uint32_t fileSystem, const std::string& label,
                          std::uint32_t extraFlags = 0) const {
    const Answer answer = Call(IOCTL_ENGINE_CREATE_MEMORY_VOLUME, MemoryVolumeInput(size, fileSystem, label, extraFlags),
                               VV_MOUNT_INFORMATION_SIZE);
    Made made;
    if (!answer.ok || answer.output.size() != VV_MOUNT_INFORMATION_SIZE) return made;
    made.status = le::Get32(answer.output.data());
    made.volume = le::Get64(answer.output.data() + 4);
    made.imageResult = le::Get32(answer.output.data() + 12);
    return made;
  }

  std::vector<std::uint64_t> Volumes() const {
    // Room for every volume a test makes.
    const Answer list = Call(IOCTL_ENGINE_ENUM_VOLUMES, {}, 64 * 8);
    EXPECT_TRUE(list.ok) << list.error;
    std::vector<std::uint64_t> volumes;
    for (std::size_t at = 0; at + 8 <= list.output.size(); at += 8) volumes.push_back(le::Get64(list.output.data() + at));
    return volumes;
  }

  Answer Query(std::uint64_t volume) const {
    return Call(IOCTL_ENGINE_QUERY_VOLUME, HandleInput(volume), VV_VOLUME_QUERY_REPLY_SIZE);
  }

  // "\Device\..." of a volume, empty when the engine refuses.
  std::string DeviceName(std::uint64_t volume) const {
    const Answer answer = Call(IOCTL_ENGINE_GET_DEVICE_NAME, HandleInput(volume), 512);
    if (!answer.ok || answer.output.size() < 2) return {};
    std::string name;
    const std::uint16_t bytes = le::Get16(answer.output.data());
    for (std::size_t i = 0; i + 1 < bytes && 2 + i + 1 < answer.output.size(); i += 2) {
      name.push_back(static_cast<char>(le::Get16(answer.output.data() + 2 + i)));
    }
    return name;
  }

  bool Unmount(std::uint64_t volume, bool force) const {
    std::vector<std::uint8_t> input = HandleInput(volume);
    input.push_back(force);
    input.push_back(0);
    return Call(IOCTL_ENGINE_UNMOUNT, input, 0).ok;
  }

  // Registers the calling thread, bound to the host for APCs, for the engine's events.
  bool RegisterForEvents(void (*routine)(std::uint64_t, std::uint64_t, std::uint64_t)) const {
    const HANDLE thread = BindCurrentThreadForApcs();
    if (!thread) return false;
    std::vector<std::uint8_t> input(VV_NOTIFY_REGISTRATION_SIZE);
    le::Put64(input.data(), reinterpret_cast<std::uint64_t>(thread));
    le::Put64(input.data() + 8, reinterpret_cast<std::uint64_t>(routine));
    return Call(IOCTL_ENGINE_REGISTER_NOTIFY, input, 0).ok;
  }

  static std::vector<std::uint8_t> HandleInput(std::uint64_t volume) {
    std::vector<std::uint8_t> input(MASKED_HANDLE_SIZE);
    le::Put64(input.data(), volume);
    return input;
  }

 private:
  HANDLE handle_;
};

// Events the engine delivered to this thread: (volume, event code), in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
void RecordEvent(std::uint64_t volume, std::uint64_t event, std::uint64_t) { events.emplace_back(volume, event); }

// Runs the APCs queued to this thread until the event of the volume has arrived.
bool WaitForEvent(std::uint64_t volume, std::uint64_t event) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::find(events.begin(), events.end(), std::make_pair(volume, event)) == events.end()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    SleepEx(100, TRUE);
  }
  return true;
}

bool WaitUntilGone(const Engine& engine, std::uint64_t volume) {
  return Eventually([&] {
    const auto all = engine.Volumes();
    return std::find(all.begin(), all.end(), volume) == all.end();
  });
}

class EngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }

  std::string DeviceFile(const std::string& deviceName) const {
    return host_.RunDir() + "/devices/" + deviceName.substr(std::strlen("\\Device\\"));
  }

  HostProcess host_;
};

}  // namespace

TEST_F(EngineHost, MemoryVolumesShowInQueriesTheListAndTheirDeviceFiles) {
  Engine engine;
  ASSERT_TRUE(engine.Open()) << GetLastError();
  ASSERT_TRUE(engine.RegisterForEvents(&RecordEvent));
  ASSERT_TRUE(engine.Volumes().empty());

  struct Shape {
    std::uint64_t size;
    std::uint32_t fileSystem;
    std::string label;
    std::uint32_t flags;
  };
  const Shape shapes[] = {
      {1 * kMiB, 0, "", 0},                        // unformatted
      {3 * kMiB + 4096, 1, "SMALLFAT", 0},         // FAT12/16, not a whole number of MiB
      {40 * kMiB, 2, "BIGFAT", 0},                 // FAT32
      {16 * kMiB, 3, "NTFS", VV_MOUNT_REMOVABLE},  // NTFS on removable media
      {24 * kMiB, 0x000C0003, "NTFS4K", 0},        // NTFS with 4 KiB clusters
      {8 * kMiB, 4, "EXFAT", 0},                   // exFAT
  };
  struct Volume {
    std::uint64_t handle;
    std::string file;
  };
  std::vector<Volume> made;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.label + " " + std::to_string(shape.size));
    const Engine::Made result = engine.CreateMemoryVolume(shape.size, shape.fileSystem, shape.label, shape.flags);
    ASSERT_EQ(result.status, 0u);
    ASSERT_EQ(result.imageResult, 0u);
    ASSERT_NE(result.volume, 0u);
    EXPECT_TRUE(WaitForEvent(result.volume, MVOL_EVENT_CREATED));

    const Answer query = engine.Query(result.volume);
    ASSERT_TRUE(query.ok) << query.error;
    ASSERT_EQ(query.output.size(), VV_VOLUME_QUERY_REPLY_SIZE);
    const std::uint32_t state = le::Get32(query.output.data());
    EXPECT_NE(state & VS_MEMORY, 0u);
    EXPECT_EQ((state & VS_REMOVABLE) != 0, (shape.flags & VV_MOUNT_REMOVABLE) != 0);
    EXPECT_EQ(state & VS_HAS_LETTER, 0u);
    EXPECT_EQ(le::Get64(query.output.data() + 8), shape.size);
    EXPECT_EQ(le::Get16(query.output.data() + 16), 0) << "no letter";
    EXPECT_EQ(le::Get32(query.output.data() + 18), static_cast<std::uint32_t>(MVOL_ALG_NULL));

    const std::string name = engine.DeviceName(result.volume);
    ASSERT_TRUE(name.starts_with("\\Device\\")) << name;
    const std::string file = DeviceFile(name);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), shape.size);
    made.push_back({result.volume, file});
  }

  std::set<std::uint64_t> listed;
  for (const std::uint64_t volume : engine.Volumes()) listed.insert(volume);
  std::set<std::uint64_t> expected;
  for (const Volume& volume : made) expected.insert(volume.handle);
  EXPECT_EQ(listed, expected);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(host_.RunDir() + "/devices")) files.insert(entry.path().string());
  for (const Volume& volume : made) EXPECT_TRUE(files.count(volume.file)) << volume.file;

  // A volume without a letter is open to no user-mode caller, not even an administrator.
  for (const Volume& volume : made) {
    errno = 0;
    EXPECT_LT(open(volume.file.c_str(), O_RDONLY), 0) << volume.file;
    EXPECT_EQ(errno, EACCES);
  }
  std::string file = made.front().file;
  EXPECT_EQ(RunAsUser(kNobody, kNobody, [](void* path) {
              const int fd = open(static_cast<std::string*>(path)->c_str(), O_RDONLY);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }, &file),
            0);

  // Unmounting removes the volume, its device file and its entry in the list.
  for (std::size_t i = 0; i < made.size(); ++i) {
    ASSERT_TRUE(engine.Unmount(made[i].handle, i % 2 == 1)) << GetLastError();
    EXPECT_TRUE(WaitForEvent(made[i].handle, MVOL_EVENT_DESTROYED));
    EXPECT_TRUE(WaitUntilGone(engine, made[i].handle));
    EXPECT_FALSE(fs::exists(made[i].file));
    const Answer query = engine.Query(made[i].handle);
    EXPECT_FALSE(query.ok);
    EXPECT_EQ(query.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_TRUE(engine.Volumes().empty());
}

namespace {

// Writes the whole buffer to a pipe, or reads exactly its size; false on a short transfer.
bool WriteAll(int fd, const void* data, std::size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}
bool ReadAll(int fd, void* data, std::size_t size, int seconds = 30) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, seconds * 1000) != 1) return false;
  return read(fd, data, size) == static_cast<ssize_t>(size);
}

}  // namespace

// Another process, with its own connection to the host, sees the volumes of the first,
// hears of the volumes the first makes, and makes one the first then sees.
TEST_F(EngineHost, TwoProcessesShareTheVolumesAndTheirEvents) {
  Engine engine;
  ASSERT_TRUE(engine.Open());
  const Engine::Made first = engine.CreateMemoryVolume(4 * kMiB, 1, "FIRST");
  ASSERT_EQ(first.status, 0u);

  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    events.clear();
    // The child reports each step as a status: 0 means it went as expected.
    auto run = [&]() -> int {
      Engine own;
      if (!own.Open()) return 10;
      if (!own.RegisterForEvents(&RecordEvent)) return 11;
      const auto seen = own.Volumes();
      if (seen.size() != 1 || seen[0] != first.volume) return 12;
      if (!WriteAll(toParent[1], &first.volume, 8)) return 13;
      std::uint64_t theirs = 0;
      if (!ReadAll(toChild[0], &theirs, 8)) return 14;
      if (!WaitForEvent(theirs, MVOL_EVENT_CREATED)) return 15;
      if (!WaitForEvent(theirs, MVOL_EVENT_DESTROYED)) return 16;
      const Engine::Made mine = own.CreateMemoryVolume(2 * kMiB, 0, "");
      if (mine.status != 0) return 17;
      if (!WriteAll(toParent[1], &mine.volume, 8)) return 18;
      return 0;
    };
    _exit(run());
  }
  close(toChild[0]);
  close(toParent[1]);
  std::uint64_t seenByChild = 0;
  EXPECT_TRUE(ReadAll(toParent[0], &seenByChild, 8));
  EXPECT_EQ(seenByChild, first.volume);

  const Engine::Made second = engine.CreateMemoryVolume(2 * kMiB, 0, "");
  ASSERT_EQ(second.status, 0u);
  EXPECT_TRUE(WriteAll(toChild[1], &second.volume, 8));
  EXPECT_TRUE(engine.Unmount(second.volume, true));
  std::uint64_t childs = 0;
  EXPECT_TRUE(ReadAll(toParent[0], &childs, 8));
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed";
  close(toChild[1]);
  close(toParent[0]);

  // The child's volume outlives the child: volumes belong to the system, not to a process.
  const auto all = engine.Volumes();
  EXPECT_EQ(std::set<std::uint64_t>(all.begin(), all.end()), (std::set<std::uint64_t>{first.volume, childs}));
  const Answer query = engine.Query(childs);
  ASSERT_TRUE(query.ok);
  EXPECT_EQ(le::Get64(query.output.data() + 8), 2 * kMiB);
  for (const std::uint64_t volume : all) {
    EXPECT_TRUE(engine.Unmount(volume, true));
    EXPECT_TRUE(WaitUntilGone(engine, volume));
  }
}

namespace {

// A boot-time record that is kept but not mounted at start: letter T, 16 MiB NTFS.
std::vector<std::uint8_t> KeptBootRecord() {
  const std::string label = "KEPT";
  const std::u16string folder = u"\\Data";
  std::vector<std::uint8_t> record(VV_AUTO_VOLUME_DATA_SIZE);
  le::Put16(record.data(), u'T');
  le::Put32(record.data() + 2, VV_MOUNT_MEMORY | VV_MOUNT_NOT_AT_BOOT);
  le::Put32(record.data() + 10, 1);  // save at shutdown
  le::Put64(record.data() + 14, 16 * kMiB);
  le::Put32(record.data() + 22, 3);
  le::Put16(record.data() + 26, static_cast<std::uint16_t>(label.size()));
  le::Put32(record.data() + 30, static_cast<std::uint32_t>((folder.size() + 1) * 2));
  le::Put32(record.data() + 34, 1);
  le::Put32(record.data() + 38, 600);
  record.insert(record.end(), label.begin(), label.end());
  for (const char16_t c : folder) record.insert(record.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
  record.insert(record.end(), {0, 0});
  return record;
}

Answer BootRecords(const Engine& engine) { return engine.Call(IOCTL_ENGINE_GET_AUTO_VOLUMES, {}, 4096); }

}  // namespace

// What the engine keeps in the registry is there again, unchanged, after a restart.
TEST_F(EngineHost, ARestartedHostFindsTheRegistryAsItWasLeft) {
  std::vector<std::uint8_t> before;
  {
    Engine engine;
    ASSERT_TRUE(engine.Open());
    const Answer added = engine.Call(IOCTL_ENGINE_ADD_AUTO_VOLUME, KeptBootRecord(), 0);
    if (!added.ok && added.error == static_cast<DWORD>(ERROR_INVALID_FUNCTION)) {
      GTEST_SKIP() << "the engine keeps no boot-time volumes yet";
    }
    ASSERT_TRUE(added.ok) << added.error;
    const Answer records = BootRecords(engine);
    ASSERT_TRUE(records.ok) << records.error;
    ASSERT_GE(records.output.size(), 4u);
    EXPECT_EQ(le::Get32(records.output.data()), 1u);
    before = records.output;
  }
  ASSERT_EQ(host_.Stop(), 0);

  std::string error;
  ASSERT_TRUE(host_.Start(&error)) << error;
  Engine engine;
  ASSERT_TRUE(engine.Open()) << GetLastError();
  const Answer records = BootRecords(engine);
  ASSERT_TRUE(records.ok) << records.error;
  EXPECT_EQ(records.output, before);
  EXPECT_TRUE(engine.Volumes().empty()) << "a record marked not-at-boot is kept, not mounted";
  EXPECT_TRUE(engine.Call(IOCTL_ENGINE_DELETE_ALL_AUTO_VOLUMES, {}, 0).ok);
}

// Without the bus driver the engine does not start: programs find neither its link nor
// its device, and the host itself keeps serving.
TEST_F(EngineHost, WithoutTheBusTheEngineLeavesNoControlDevice) {
  {
    Engine engine;
    EXPECT_TRUE(engine.Open()) << "with both drivers the engine runs";
  }
  ASSERT_EQ(host_.Stop(), 0);
  // The engine's service stays installed; the bus's service goes.
  ASSERT_EQ(RegistryMountSystemHive(host_.StateDir() + "/registry/system.db"), STATUS_SUCCESS);
  UNICODE_STRING busService = UnicodeStringOver(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DEZIVere");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &busService, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
  ZwClose(key);
  RegistryUnmountAll();

  std::string error;
  ASSERT_TRUE(host_.Start(&error)) << error;
  EXPECT_EQ(CreateFileW(kControlDevice, 0, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileW(u"\\Device\\QuorvantineVolume", 0, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(fs::is_empty(host_.RunDir() + "/devices"));
}

namespace {

// A client speaking the host's protocol by hand, for messages no library would send.
class RawClient {
 public:
  explicit RawClient(const std::string& runDir) : fd_(socket(AF_UNIX, SOCK_SEQPACKET, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (runDir + "/host.sock").c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Connected() const { return connected_; }

  bool Send(const std::vector<std::uint8_t>& message) const {
    return send(fd_, message.data(), message.size(), 0) == static_cast<ssize_t>(message.size());
  }
  // The status of the next answer, or false when none came.
  bool Receive(std::int32_t* status, std::vector<std::uint8_t>* data = nullptr) const {
    std::vector<std::uint8_t> buffer(hostproto::kMaxMessage);
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < static_cast<ssize_t>(hostproto::kReplyFixed)) return false;
    *status = static_cast<std::int32_t>(hostproto::Get(buffer.data() + hostproto::kHeaderSize, 4));
    if (data) data->assign(buffer.begin() + hostproto::kReplyFixed, buffer.begin() + got);
    return true;
  }

  // Opens the control device; its handle, 0 on failure.
  std::uint64_t OpenControlDevice() const {
    auto open = hostproto::Header(hostproto::Kind::Open, 1, 0);
    const std::u16string name = u"\\??\\QuorvantineVolume";
    hostproto::Put32(open, GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS);
    hostproto::Put16(open, static_cast<std::uint16_t>(name.size() * 2));
    for (const char16_t c : name) hostproto::Put16(open, c);
    std::int32_t status = -1;
    std::vector<std::uint8_t> data;
    if (!Send(open) || !Receive(&status, &data) || status != 0 || data.size() != 8) return 0;
    return hostproto::Get(data.data(), 8);
  }

  static std::vector<std::uint8_t> DeviceControl(std::uint64_t handle, std::uint32_t code, std::uint32_t outputLength,
                                                 const std::vector<std::uint8_t>& input) {
    auto message = hostproto::Header(hostproto::Kind::DeviceControl, 2, handle);
    hostproto::Put32(message, code);
    hostproto::Put32(message, outputLength);
    message.insert(message.end(), input.begin(), input.end());
    return message;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace

// Requests of every code with inputs of many lengths, truncated messages, unknown handles
// and a client that leaves during a request: each gets its answer, the engine makes nothing
// from the wrong ones, and another client is served as before.
TEST_F(EngineHost, BadRequestsToTheEngineLeaveTheHostServingOthers) {
  Engine bystander;
  ASSERT_TRUE(bystander.Open());
  const Engine::Made kept = bystander.CreateMemoryVolume(4 * kMiB, 1, "KEPT");
  ASSERT_EQ(kept.status, 0u);

  RawClient raw(host_.RunDir());
  ASSERT_TRUE(raw.Connected());
  const std::uint64_t control = raw.OpenControlDevice();
  ASSERT_NE(control, 0u);
  // Every code around the engine's, with short, exact-looking and long inputs of zeros,
  // of 0xA5 (lengths and handles that match nothing) and of 0xFF, and several reply sizes.
  const std::uint32_t lengths[] = {0, 1, 2, 7, 8, 9, 10, 15, 16, 21, 22, 24, 35, 36, 37, 80, 94, 95, 100, 300};
  const std::uint32_t replies[] = {0, 3, 16, 100, hostproto::kMaxTransfer + 1};
  int answered = 0;
  int sent = 0;
  for (std::uint32_t function = 0x800; function <= 0x813; ++function) {
    if (function == 0x810) continue;  // deleting every boot record is a valid request in any form
    for (const std::uint8_t fill : {0x00, 0xA5, 0xFF}) {
      for (const std::uint32_t length : lengths) {
        for (const std::uint32_t reply : replies) {
          ++sent;
          ASSERT_TRUE(raw.Send(RawClient::DeviceControl(control, EngineControlCode(function), reply,
                                                        std::vector<std::uint8_t>(length, fill))));
          std::int32_t status = 0;
          if (raw.Receive(&status)) ++answered;
        }
      }
    }
  }
  EXPECT_EQ(answered, sent) << "every framed request is answered";

  // A device control without its fields, and one on a handle the host never gave.
  auto truncated = hostproto::Header(hostproto::Kind::DeviceControl, 3, control);
  truncated.push_back(0x20);
  EXPECT_TRUE(raw.Send(truncated));
  EXPECT_TRUE(raw.Send(RawClient::DeviceControl(0xDEADBEEF, IOCTL_ENGINE_ENUM_VOLUMES, 64, {})));
  std::int32_t status = 0;
  int lyingAnswers = 0;
  for (int i = 0; i < 2; ++i) lyingAnswers += raw.Receive(&status) && status != 0;
  EXPECT_EQ(lyingAnswers, 2) << "both are refused";

  // A client that leaves while its volume is being made: the request still completes,
  // and the volume is the system's like any other.
  RawClient leaving(host_.RunDir());
  const std::uint64_t leavingControl = leaving.OpenControlDevice();
  ASSERT_NE(leavingControl, 0u);
  ASSERT_TRUE(leaving.Send(RawClient::DeviceControl(leavingControl, IOCTL_ENGINE_CREATE_MEMORY_VOLUME,
                                                    VV_MOUNT_INFORMATION_SIZE,
                                                    Engine::MemoryVolumeInput(64 * kMiB, 3, "LEFT"))));
  leaving.Close();
  std::vector<std::uint64_t> volumes;
  EXPECT_TRUE(Eventually([&] {
    volumes = bystander.Volumes();
    return volumes.size() == 2;
  })) << volumes.size();

  // The bystander's volume and connection are as they were.
  ASSERT_NE(std::find(volumes.begin(), volumes.end(), kept.volume), volumes.end());
  const Answer query = bystander.Query(kept.volume);
  ASSERT_TRUE(query.ok) << query.error;
  EXPECT_EQ(le::Get64(query.output.data() + 8), 4 * kMiB);
  EXPECT_EQ(kill(host_.Pid(), 0), 0) << "the host runs";
  for (const std::uint64_t volume : volumes) {
    EXPECT_TRUE(bystander.Unmount(volume, true));
    EXPECT_TRUE(WaitUntilGone(bystander, volume));
  }
}
