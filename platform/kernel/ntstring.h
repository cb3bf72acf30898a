// Counted strings as the kernel passes them: UTF-16 (UNICODE_STRING) and 8-bit
// (ANSI_STRING, whose code page on this platform is UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel/ntstatus.h"

struct UNICODE_STRING {
  std::uint16_t Length;         // bytes, without terminator
  std::uint16_t MaximumLength;  // bytes of Buffer
  char16_t* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  std::uint16_t Length;
  std::uint16_t MaximumLength;
  char* Buffer;
};

// Points the string at a zero-terminated text (no copy); null gives an empty string.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);
void RtlInitAnsiString(ANSI_STRING* destination, const char* source);

char16_t RtlUpcaseUnicodeChar(char16_t c);
bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive);
bool RtlPrefixUnicodeString(const UNICODE_STRING* prefix, const UNICODE_STRING* text, bool caseInsensitive);

// With allocate, the destination buffer comes from the pool and is released with
// RtlFreeUnicodeString / RtlFreeAnsiString.
NTSTATUS RtlUpcaseUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source, bool allocate);
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source, bool allocate);
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source, bool allocate);
void RtlFreeUnicodeString(UNICODE_STRING* string);
void RtlFreeAnsiString(ANSI_STRING* string);

// Views and conversions for platform code written in plain C++.
inline std::u16string_view StringView(const UNICODE_STRING& s) {
  return s.Buffer ? std::u16string_view(s.Buffer, s.Length / 2) : std::u16string_view();
}
inline std::string_view StringView(const ANSI_STRING& s) {
  return s.Buffer ? std::string_view(s.Buffer, s.Length) : std::string_view();
}
// A UNICODE_STRING that points into a u16string_view's storage (no copy).
UNICODE_STRING UnicodeStringOver(std::u16string_view text);
ANSI_STRING AnsiStringOver(std::string_view text);

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// Case-insensitive comparison with RtlUpcaseUnicodeChar.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string UpcaseString(std::u16string_view text);
