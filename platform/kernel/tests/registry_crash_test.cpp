// A process writing a burst of values is killed with SIGKILL at a random moment; every
// value it saw committed must read back whole, and nothing half-written may appear.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

constexpr const char16_t* kBurstKey = u"\\Registry\\Machine\\Burst";

std::uint64_t Fnv1a(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

// Index (4 bytes), length (4), filler derived from the index, FNV-1a of all before (8).
std::vector<std::uint8_t> SelfValidating(std::uint32_t index) {
  const std::uint32_t size = 16 + (index * 997u) % 6000u;
  std::vector<std::uint8_t> data(size);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  for (std::uint32_t i = 8; i < size - 8; ++i) data[i] = static_cast<std::uint8_t>(index * 31 + i);
  const std::uint64_t hash = Fnv1a(data.data(), size - 8);
  for (int i = 0; i < 8; ++i) data[size - 8 + i] = static_cast<std::uint8_t>(hash >> (8 * i));
  return data;
}

// The index the data claims, or -1 when the data is not whole.
std::int64_t Validate(const std::vector<std::uint8_t>& data) {
  if (data.size() < 16) return -1;
  const std::uint32_t index = Get32(data, 0);
  if (Get32(data, 4) != data.size()) return -1;
  std::uint64_t hash = 0;
  for (int i = 7; i >= 0; --i) hash = (hash << 8) | data[data.size() - 8 + i];
  if (hash != Fnv1a(data.data(), data.size() - 8)) return -1;
  return data == SelfValidating(index) ? index : -1;
}

std::u16string ValueName(std::uint32_t index) { return u"V" + Utf8ToUtf16(std::to_string(index)); }

// The writer: for each index, a new value V<index>, then the value Last overwritten with
// the same content; then the index goes to the parent. Never returns.
[[noreturn]] void WriteBurst(const std::string& file, int reportFd) {
  if (!NT_SUCCESS(RegistryMountSystemHive(file))) _exit(2);
  Key key;
  if (!NT_SUCCESS(CreateKey(&key, nullptr, kBurstKey))) _exit(3);
  for (std::uint32_t index = 0;; ++index) {
    const std::vector<std::uint8_t> data = SelfValidating(index);
    const std::u16string name = ValueName(index);
    if (!NT_SUCCESS(SetValue(key.Get(), name.c_str(), REG_BINARY, data))) _exit(4);
    if (!NT_SUCCESS(SetValue(key.Get(), u"Last", REG_BINARY, data))) _exit(5);
    if (write(reportFd, &index, sizeof index) != sizeof index) _exit(6);
  }
}

}  // namespace

TEST(RegistryCrash, KilledWriterLeavesOnlyWholeCommittedValues) {
  char pattern[] = "/tmp/qvregcrash.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  std::mt19937 random(std::random_device{}());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string file = folder + "/round" + std::to_string(round) + "/system.db";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      WriteBurst(file, pipeFds[1]);
    }
    close(pipeFds[1]);

    // Let the writer commit a random number of values, then kill it at a random point
    // of the next ones.
    const std::int64_t target = 5 + random() % 60;
    std::int64_t reported = -1;
    std::uint32_t index = 0;
    while (reported < target && read(pipeFds[0], &index, sizeof index) == sizeof index) reported = index;
    usleep(random() % 3000);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    while (read(pipeFds[0], &index, sizeof index) == sizeof index) reported = index;
    close(pipeFds[0]);
    ASSERT_GE(reported, target);

    ASSERT_EQ(RegistryMountSystemHive(file), STATUS_SUCCESS);
    {
      Key key;
      ASSERT_EQ(OpenKey(&key, nullptr, kBurstKey, KEY_READ), STATUS_SUCCESS);
      // V0 .. V(count-1) exist, each whole and naming its own index; nothing beyond.
      std::int64_t count = 0;
      while (true) {
        const ReadBack read = GetValue(key.Get(), ValueName(static_cast<std::uint32_t>(count)).c_str());
        if (read.status == STATUS_OBJECT_NAME_NOT_FOUND) break;
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        ASSERT_EQ(read.type, REG_BINARY);
        ASSERT_EQ(Validate(read.data), count);
        ++count;
      }
      // Every reported value is there; at most the one in flight is there besides.
      EXPECT_GE(count - 1, reported);
      EXPECT_LE(count - 1, reported + 1);
      // Values and key are consistent: nothing but V* and Last.
      std::vector<std::uint8_t> buffer(64);
      std::uint32_t length = 0;
      ASSERT_EQ(ZwQueryKey(key.Get(), KeyFullInformation, buffer.data(), 64, &length), STATUS_SUCCESS);
      EXPECT_EQ(static_cast<std::int64_t>(Get32(buffer, 32)), count + 1);
      const ReadBack last = GetValue(key.Get(), u"Last");
      ASSERT_EQ(last.status, STATUS_SUCCESS);
      const std::int64_t lastIndex = Validate(last.data);
      EXPECT_GE(lastIndex, reported);
      EXPECT_TRUE(lastIndex == count - 1 || lastIndex == count - 2) << lastIndex << " of " << count;
    }
    RegistryUnmountAll();
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}
