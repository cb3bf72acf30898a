// memdrivec: adds a memory disk with a global drive letter, or removes the disk on a
// letter, from the command line. All output goes to standard output.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/mvol.h"
#include "console/command_line.h"
#include "model/helpers.h"
#include "model/open_volumes.h"
#include "model/user_volumes.h"
#include "model/volume_error.h"
#include "platform/user/win32_programs.h"

namespace {

void IgnoreEngineEvent(std::uint64_t, std::uint32_t) {}

// The program's own file name without folder and extension, in lower case.
std::string ProgramName(const char* invocation) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) path = invocation;
  std::string name = path.stem().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::string Text(char16_t letter) { return WideToAnsi(std::u16string(1, letter)); }

void AddDisk(const TCommandLine& commandLine, char16_t letter) {
  if (MvolIsLetterUsed(letter)) throw EInputError("Letter " + Text(letter) + ": is already in use");
  TLogonVolume volume;
  volume.SetLetter(letter);
  std::u16string value;
  if (!commandLine.FindValue(u"size", &value)) throw EInputError("Size is not given");
  volume.SetSize(ParseSize(value));
  if (commandLine.FindValue(u"fs", &value)) {
    bool compressed = false;
    volume.SetFileSystem(ParseFileSystem(value, &compressed));
    volume.SetCompressed(compressed);
    if (commandLine.FindValue(u"csize", &value)) volume.SetClusterSize(ParseClusterSize(value));
  }
  if (commandLine.FindValue(u"label", &value)) volume.SetVolumeLabel(WideToAnsi(value));
  volume.SetRemovable(commandLine.FindFlag(u"rem"));
  volume.SetHDDEmulation(commandLine.FindFlag(u"hdd"));
  if (commandLine.FindValue(u"numa", &value)) {
    if (!IsWindows8OrLater()) throw EInputError("NUMA is unsupported on this OS");
    volume.SetNumaNode(ParseNumaNode(value));
    volume.SetSpecNuma(true);
  }
  volume.SetLocalLink(false);
  volume.Mount();
}

void DeleteDisk(const TCommandLine& commandLine, char16_t letter) {
  TOpenVolumeList volumes(etAll);
  const char16_t upper = MvolLetterToUpper(letter);
  for (int i = 0; i < volumes.Count(); ++i) {
    TOpenVolume* volume = volumes.GetItem(i);
    if (volume->Letter() != 0 && MvolLetterToUpper(volume->Letter()) == upper) {
      volume->Dismount(commandLine.FindFlag(u"force"));
      return;
    }
  }
  throw EInputError("No valid disk found on " + Text(letter) + ":");
}

// The exit status of a volume error: its code, or 1 for a code of 0 or one that the
// 8-bit exit status cannot carry (it would read as another code, or as success).
int ExitCodeOf(const EVolumeError& error) {
  const std::uint32_t code = error.ErrorCode();
  return code == 0 || code > 255 ? 1 : static_cast<int>(code);
}

int Run(const std::vector<std::u16string>& arguments) {
  try {
    if (!MvolInitialize(&IgnoreEngineEvent)) throw EVolumeError("Cannot initialise library");
    const TCommandLine commandLine(arguments);
    std::u16string value;
    if (commandLine.FindValue(u"add", &value)) {
      AddDisk(commandLine, ParseLetter(value));
    } else if (commandLine.FindValue(u"del", &value)) {
      DeleteDisk(commandLine, ParseLetter(value));
    } else {
      throw EInputError("No valid command given");
    }
    return 0;
  } catch (const EVolumeError& error) {
    std::printf("Volume error: %s\n", error.what());
    return ExitCodeOf(error);
  } catch (const std::exception& error) {
    std::printf("General error: %s\n", error.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(AnsiToWide(argv[i]));
  if (arguments.empty()) {
    std::fputs(HelpText(ProgramName(argv[0]), GetProgramVersion()).c_str(), stdout);
    return 0;
  }
  return Run(arguments);
}
