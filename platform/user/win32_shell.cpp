// Environment, shell, version and text pieces of the Win32 subset the programs use.
#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/user/win32_programs.h"

// Passed to posix_spawnp so that xdg-open inherits this process's environment, including variables
// changed with setenv.
extern char** environ;

std::string WideToAnsi(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    // A high surrogate followed by a low one forms one code point: 0xD83D, 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, which takes the four-byte branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate has no encoding
    }
    // The byte count follows the range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
    // otherwise four (a surrogate pair reaches at most 0x10FFFF).
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes UTF-8 into UTF-16; a malformed sequence yields one U+FFFD and decoding resumes at the
// byte after its lead byte.
std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the count of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
    // three; a stray continuation byte or 0xF8 and above gives -1 and is invalid.
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    std::uint32_t c = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    bool valid = extra >= 0;
    for (int k = 1; valid && k <= extra; ++k) {
      // A byte past the end reads as 0, which fails the 10xxxxxx test, so a truncated sequence at
      // the end is invalid instead of being read out of bounds.
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Only the lead byte is consumed, so the following bytes are examined again: "\xC3A" gives
    // U+FFFD and then 'A'.
    if (!valid) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += extra + 1;
    // Code points above the BMP become a surrogate pair: 0x1F600 - 0x10000 = 0xF600, high 0xD800 +
    // 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Replaces each %NAME% with the host environment's value and returns the length needed including
// the terminator, whether or not it fitted; the buffer is written only when it holds the whole
// result.
DWORD ExpandEnvironmentStringsW(const char16_t* text, char16_t* buffer, DWORD size) {
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string source(text);
  std::u16string result;
  for (std::size_t i = 0; i < source.size();) {
    // Only a % that has a later % opens a name; for "%%" the first % is kept as text and the
    // second is examined again as a possible opener.
    const std::size_t close = source[i] == u'%' ? source.find(u'%', i + 1) : std::u16string::npos;
    if (close == std::u16string::npos || close == i + 1) {
      result += source[i++];
      continue;
    }
    const char* value = std::getenv(WideToAnsi(source.substr(i + 1, close - i - 1)).c_str());
    if (value) {
      result += AnsiToWide(value);
      i = close + 1;
    } else {
      // Example: "%NOPE%HOME%" with NOPE unset appends "%NOPE" and stops at the second %, which
      // then opens "%HOME%" and is expanded.
      result += source.substr(i, close - i);  // unknown: kept, its closing % may open the next name
      i = close;
    }
  }
  // The count includes the terminator, so a result "ab" needs 3; a caller given too small a buffer
  // can retry with this size.
  const DWORD needed = static_cast<DWORD>(result.size() + 1);
  if (buffer && size >= needed) {
    std::memcpy(buffer, result.c_str(), needed * sizeof(char16_t));
  } else {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
  }
  return needed;
}

// Opens the file with xdg-open and waits for it; only a null or "open" operation is accepted, and
// the helper's exit code becomes a ShellExecute-style result, with values above 32 meaning
// success.
std::intptr_t ShellExecuteW(const char16_t* operation, const char16_t* file) {
  if (!file || !*file || (operation && std::u16string_view(operation) != u"open")) return ERROR_INVALID_PARAMETER;
  std::string target = WideToAnsi(file);
  // A DOS or host path is mapped to the host file; text the mapping refuses, such as a URL, is
  // passed to xdg-open as UTF-8 unchanged.
  if (const std::string host = DosPathToHostPath(file); !host.empty()) target = host;
  // A writable array, because argv needs char* rather than a pointer to a string literal.
  char program[] = "xdg-open";
  std::vector<char*> argv{program, target.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH; when xdg-open cannot be started, the result is file not found.
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return ERROR_FILE_NOT_FOUND;
  int status = 0;
  // Repeats the wait when a signal interrupts it, so the exit status is always collected.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A helper killed by a signal is reported as a general failure.
  if (!WIFEXITED(status)) return ERROR_GEN_FAILURE;
  switch (WEXITSTATUS(status)) {
    case 0: return 42;
    case 2: return ERROR_FILE_NOT_FOUND;  // the file does not exist
    case 3: return 31;                    // no application is associated with it
    default: return ERROR_GEN_FAILURE;
  }
}

// Reads the section header table of the running ELF executable and looks for a section
// ".qv_version" of exactly 8 bytes holding four 16-bit parts in host byte order; parts {1,2,3,4}
// give MS 0x00010002 and LS 0x00030004.
BOOL GetProgramFileVersion(DWORD* versionMS, DWORD* versionLS) {
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  Elf64_Ehdr header{};
  // Anything but a 64-bit ELF with standard section headers and a name-table index below the
  // section count is reported as having no version.
  if (!exe.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The earlier check of e_shstrndx < e_shnum guarantees at least one entry, so indexing
  // sections[header.e_shstrndx] stays in range.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  exe.seekg(static_cast<std::streamoff>(header.e_shoff));
  exe.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  std::string nameTable(names.sh_size, '\0');
  exe.seekg(static_cast<std::streamoff>(names.sh_offset));
  exe.read(nameTable.data(), static_cast<std::streamsize>(nameTable.size()));
  for (const Elf64_Shdr& section : sections) {
    // After any failed read the stream stays failed and every section is skipped; sh_name is
    // range-checked so the name pointer stays inside the table, and SHT_NOBITS sections have no
    // bytes in the file.
    if (!exe || section.sh_name >= nameTable.size() || section.sh_size != 8 || section.sh_type == SHT_NOBITS) continue;
    // The std::string keeps a terminator after its last byte, so even a final name without its own
    // NUL ends there.
    if (std::strcmp(nameTable.c_str() + section.sh_name, ".qv_version") != 0) continue;
    std::uint16_t parts[4] = {};
    exe.seekg(static_cast<std::streamoff>(section.sh_offset));
    // A short read ends the search and the function reports no version.
    if (!exe.read(reinterpret_cast<char*>(parts), sizeof parts)) break;
    if (versionMS) *versionMS = static_cast<DWORD>(parts[0]) << 16 | parts[1];
    if (versionLS) *versionLS = static_cast<DWORD>(parts[2]) << 16 | parts[3];
    return TRUE;
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

// Always reports version 10.0.
void GetSystemVersion(DWORD* major, DWORD* minor) {
  if (major) *major = 10;
  if (minor) *minor = 0;
}

// Always fails with ERROR_NOT_SUPPORTED.
BOOL SetSystemRestoreForDrive(const char16_t*, BOOL) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
