// The one exception type of the object model: the failed operation's text, then the
// library's last error and the system's text for it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <variant>

// One argument of a message pattern: a text for %s, a number for %x, %u or %d.
using TFormatArg = std::variant<std::string, std::uint32_t>;

// Fills a pattern with its arguments in order: %s a text (or a number in decimal), %x a
// number in upper-case hexadecimal, %u and %d a number in decimal; a width between % and
// the letter right-aligns the value in that many characters; %% is a percent sign.
std::string FormatText(const std::string& pattern, std::initializer_list<TFormatArg> args);

class EVolumeError : public std::runtime_error {
 public:
  // Message: Msg, CR LF, CR LF, "Win32 error code = ", the code in decimal, a blank and
  // the system's text for it. The code is the library's last error at this moment.
  explicit EVolumeError(const std::string& message);
  // The same, with Msg filled from the arguments first.
  static EVolumeError CreateFmt(const std::string& message, std::initializer_list<TFormatArg> args);

  std::uint32_t ErrorCode() const { return errorCode_; }

 private:
  EVolumeError(const std::string& message, std::uint32_t errorCode);
  static std::string Compose(const std::string& message, std::uint32_t errorCode);

  std::uint32_t errorCode_;
};
