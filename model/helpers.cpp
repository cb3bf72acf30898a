/*
 * Wraps system and engine-library calls for the front ends. Failures are turned into zero, empty
 * or false results, except RunProgram, which raises EOSError. Engine events reach the program
 * through NotifyReceiver, which the library is given once in InitEngineLink. It forwards each
 * event to the receiver stored under receiverLock, and events that arrive while no receiver is
 * stored are dropped.
 */
#include "model/helpers.h"

#include <mutex>
#include <vector>

#include "client/mvol.h"
#include "platform/user/win32_programs.h"

namespace {

// Guards engineReceiver, which the library's notification thread reads while InitEngineLink may
// write it.
std::mutex receiverLock;
TEngineEventReceiver* engineReceiver = new TEngineEventReceiver();  // lives as long as the process

// The routine the engine library calls for every event.
void NotifyReceiver(std::uint64_t volumeHandle, std::uint32_t eventCode) {
  TEngineEventReceiver receiver;
  {
    std::lock_guard guard(receiverLock);
    // Copies the receiver under the lock so the lock is held only for the copy and not while the
    // receiver runs.
    receiver = *engineReceiver;
  }
  // An empty receiver drops the event. That is the case until InitEngineLink has stored one.
  if (receiver) receiver(volumeHandle, eventCode);
}

}  // namespace

// The message is "System Error. Code: N." then CRLF and the system's text for the code.
EOSError::EOSError(std::uint32_t errorCode)
    : std::runtime_error("System Error. Code: " + std::to_string(errorCode) + ".\r\n" + Win32ErrorText(errorCode)),
      errorCode_(errorCode) {}

bool IsWindows8OrLater() {
  DWORD major = 0;
  DWORD minor = 0;
  GetSystemVersion(&major, &minor);
  // For example, 6.2 and 10.0 count as later and 6.1 does not.
  return major > 6 || (major == 6 && minor >= 2);
}

std::uint64_t GetFileSizeByName(const std::string& path) {
  const std::u16string pattern = AnsiToWide(path);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  // No match leaves found unset, so the function returns before reading it.
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  return found.nFileSize;
}

std::string GetProgramVersion() {
  DWORD versionMS = 0;
  DWORD versionLS = 0;
  // The high word of the most significant part is the major number and its low word the minor
  // number. The high word of the least significant part is the release. For 0x00040002 and
  // 0x00070000 this gives "4.2.7".
  if (!GetProgramFileVersion(&versionMS, &versionLS)) return {};
  return std::to_string(versionMS >> 16) + "." + std::to_string(versionMS & 0xFFFF) + "." +
         std::to_string(versionLS >> 16);
}

std::string ExpandEnvVars(const std::string& text) {
  // The buffer is measured in characters.
  constexpr DWORD kBufferSize = 16385;
  const std::u16string source = AnsiToWide(text);
  std::vector<char16_t> buffer(kBufferSize);
  const DWORD needed = ExpandEnvironmentStringsW(source.c_str(), buffer.data(), kBufferSize);
  // The call returns 0 on failure, or a count above the buffer's size when the result does not
  // fit. In both cases the input is returned untouched.
  if (needed == 0 || needed > kBufferSize) return text;
  return WideToAnsi(buffer.data());
}

std::uint64_t GetAvailableMemory() {
  std::uint64_t available = 0;
  if (!MvolGetMemoryInformation(&available, nullptr)) return 0;
  return available;
}

bool SetSystemRestore(char16_t letter, bool on) {
  // Builds a zero-terminated root such as "R:\" from the letter.
  const char16_t root[] = {letter, u':', u'\\', 0};
  return SetSystemRestoreForDrive(root, on ? TRUE : FALSE) != FALSE;
}

void RunProgram(const std::string& path) {
  const std::u16string file = AnsiToWide(path);
  const std::intptr_t result = ShellExecuteW(u"open", file.c_str());
  // ShellExecute results of 32 or below are errors, and the result becomes the exception's code.
  if (result <= 32) throw EOSError(static_cast<std::uint32_t>(result));
}

bool InitEngineLink(TEngineEventReceiver receiver) {
  // The receiver is stored only after the library accepts the routine, and any event before that
  // moment is dropped. A refusal leaves the previous receiver in place.
  if (!MvolInitialize(&NotifyReceiver)) return false;
  std::lock_guard guard(receiverLock);
  *engineReceiver = std::move(receiver);
  return true;
}
