/*
 * Builds the message text for volume errors. FormatText fills numbered-width placeholders in a
 * pattern from a list of string or number arguments. EVolumeError pairs a message with an error
 * code, reading the code from the engine when none is given. Its what() text is the message
 * followed by the code and the system's text for it.
 */
#include "model/volume_error.h"

#include <cstdio>

#include "client/mvol.h"
#include "platform/user/win32.h"

std::string FormatText(const std::string& pattern, std::initializer_list<TFormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A '%' at the very end of the pattern is copied as written.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    std::size_t width = 0;
    while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') width = width * 10 + (pattern[end++] - '0');
    const char kind = end < pattern.size() ? pattern[end] : 0;
    if ((kind != 's' && kind != 'x' && kind != 'u' && kind != 'd') || next == args.end()) {
      out += pattern[i];  // not a placeholder, or no argument left: taken as written
      continue;
    }
    std::string value;
    // A string argument is used as is, whatever the kind. Any other argument is read as
    // std::uint32_t: 'x' prints it as uppercase hex and the other kinds as unsigned, so "%x" with
    // 255 gives "FF".
    if (const auto* text = std::get_if<std::string>(&*next)) {
      value = *text;
    } else {
      char number[16];
      std::snprintf(number, sizeof number, kind == 'x' ? "%X" : "%u", static_cast<unsigned>(std::get<std::uint32_t>(*next)));
      value = number;
    }
    ++next;
    if (value.size() < width) out.append(width - value.size(), ' ');
    out += value;
    // Setting i to end makes the loop's increment move past the kind character.
    i = end;
  }
  return out;
}

EVolumeError::EVolumeError(const std::string& message) : EVolumeError(message, MvolGetErrorCode()) {}

EVolumeError::EVolumeError(const std::string& message, std::uint32_t errorCode)
    : std::runtime_error(Compose(message, errorCode)), errorCode_(errorCode) {}

EVolumeError EVolumeError::CreateFmt(const std::string& message, std::initializer_list<TFormatArg> args) {
  // The engine's error code is read when the error is created, and then the message is formatted.
  const std::uint32_t errorCode = MvolGetErrorCode();
  return EVolumeError(FormatText(message, args), errorCode);
}

std::string EVolumeError::Compose(const std::string& message, std::uint32_t errorCode) {
  // For message "X" and code 5, the text is "X", two line breaks, then "Win32 error code = 5 " and
  // the system's text for 5.
  return message + "\r\n\r\nWin32 error code = " + std::to_string(errorCode) + " " + Win32ErrorText(errorCode);
}
