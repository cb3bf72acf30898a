// Small routines the front ends use around the volume classes.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// A failed system call: "System Error. Code: N." and the system's text for the code.
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(std::uint32_t errorCode);
  std::uint32_t ErrorCode() const { return errorCode_; }

 private:
  std::uint32_t errorCode_;
};

// Operating system version 6.2 or later.
bool IsWindows8OrLater();
// The size of the file the path finds (wildcards allowed in its last part), 0 when none.
std::uint64_t GetFileSizeByName(const std::string& path);
// The running program's file version as "major.minor.release"; empty without one.
std::string GetProgramVersion();
// Environment variables (%NAME%) expanded; the text unchanged when that fails.
std::string ExpandEnvVars(const std::string& text);
// Available physical memory in bytes, 0 when it cannot be read.
std::uint64_t GetAvailableMemory();
// Turns System Restore on or off for the drive of a letter; true on success.
bool SetSystemRestore(char16_t letter, bool on);
// Opens the path with the shell's default verb; raises EOSError on failure.
void RunProgram(const std::string& path);

// Receives the engine's events (volume handle, event code) on the library's
// notification thread; it must only hand them on to the program's own thread.
using TEngineEventReceiver = std::function<void(std::uint64_t volumeHandle, std::uint32_t eventCode)>;
// Connects to the engine with a routine that passes every event to the receiver, which is
// remembered; false when the library refuses.
bool InitEngineLink(TEngineEventReceiver receiver);
