/*
 * Implements the counted-string routines declared in ntstring.h on top of std::u16string_view and
 * std::string_view. The init routines point a string at caller text without copying. Comparisons
 * and upcasing all go through RtlUpcaseUnicodeChar, and the two string conversions go through
 * Utf8ToUtf16 and Utf16ToUtf8. Buffers made with allocate come from the paged pool under one tag,
 * and the free routines release them with ExFreePool. Upcasing beyond ASCII uses one locale, built
 * on the first call that needs it.
 */
#include "platform/kernel/ntstring.h"

#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "platform/kernel/pool.h"

namespace {

// Pool tag for every buffer this file allocates, including the ones the allocate paths hand back
// to callers.
constexpr std::uint32_t kStringTag = PoolTag("Strg");

// Built once, on the first call, through a function-local static. When "C.UTF-8" cannot be created
// it falls back to the "C" locale, so the mapping of non-ASCII characters then depends on what
// that locale provides.
locale_t UnicodeLocale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

}  // namespace

// Length counts code units up to the terminator, and MaximumLength adds the terminator. For
// example, u"AB" gives Length 4 and MaximumLength 6. A null source gives 0 and 0 with a null
// Buffer.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
  std::size_t length = 0;
  if (source) {
    while (source[length] != 0) ++length;
  }
  destination->Buffer = const_cast<char16_t*>(source);
  destination->Length = static_cast<std::uint16_t>(length * 2);
  destination->MaximumLength = source ? static_cast<std::uint16_t>(length * 2 + 2) : 0;
}

// Same rule in bytes: "abc" gives Length 3 and MaximumLength 4.
void RtlInitAnsiString(ANSI_STRING* destination, const char* source) {
  const std::size_t length = source ? std::strlen(source) : 0;
  destination->Buffer = const_cast<char*>(source);
  destination->Length = static_cast<std::uint16_t>(length);
  destination->MaximumLength = source ? static_cast<std::uint16_t>(length + 1) : 0;
}

char16_t RtlUpcaseUnicodeChar(char16_t c) {
  // ASCII letters are mapped directly, so the common case never touches the locale.
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  const wint_t upper = towupper_l(static_cast<wint_t>(c), UnicodeLocale());
  // Mappings that leave the basic plane would not fit a UTF-16 unit: keep the character.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Strings of different length are never equal, because each unit is upcased on its own and no
  // unit expands.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  }
  return true;
}

std::u16string UpcaseString(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& c : result) c = RtlUpcaseUnicodeChar(c);
  return result;
}

bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive) {
  if (caseInsensitive) return EqualsIgnoreCase(StringView(*a), StringView(*b));
  return StringView(*a) == StringView(*b);
}

bool RtlPrefixUnicodeString(const UNICODE_STRING* prefix, const UNICODE_STRING* text, bool caseInsensitive) {
  const auto p = StringView(*prefix);
  const auto t = StringView(*text);
  // A prefix longer than the text fails at once; an empty prefix matches any text.
  if (p.size() > t.size()) return false;
  return caseInsensitive ? EqualsIgnoreCase(p, t.substr(0, p.size())) : t.substr(0, p.size()) == p;
}

NTSTATUS RtlUpcaseUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source, bool allocate) {
  // The allocated buffer is exactly source->Length bytes, with no room for a terminator, so the
  // result is not zero-terminated. An empty source gets a null Buffer and MaximumLength 0.
  if (allocate) {
    destination->MaximumLength = source->Length;
    destination->Buffer = source->Length
                              ? static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, source->Length, kStringTag))
                              : nullptr;
    if (source->Length && !destination->Buffer) return STATUS_NO_MEMORY;
  } else if (destination->MaximumLength < source->Length) {
    return STATUS_BUFFER_OVERFLOW;
  }
  const std::size_t count = source->Length / 2;
  for (std::size_t i = 0; i < count; ++i) destination->Buffer[i] = RtlUpcaseUnicodeChar(source->Buffer[i]);
  destination->Length = source->Length;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source, bool allocate) {
  const std::u16string text = Utf8ToUtf16(StringView(*source));
  const std::size_t bytes = text.size() * 2;
  // The whole text is converted first, then checked against the 16-bit byte counts including a
  // terminator. For example, "é" is 2 UTF-8 bytes, 1 unit, so 2 bytes, and with allocate the
  // buffer is 4 bytes.
  if (bytes + 2 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    destination->Buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, bytes + 2, kStringTag));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<std::uint16_t>(bytes + 2);
  } else if (destination->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(destination->Buffer, text.data(), bytes);
  // A caller buffer with exactly enough room for the text gets no terminator; Length alone marks
  // the end.
  if (destination->MaximumLength >= bytes + 2) destination->Buffer[text.size()] = 0;
  destination->Length = static_cast<std::uint16_t>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source, bool allocate) {
  const std::string text = Utf16ToUtf8(StringView(*source));
  // Mirrors the UTF-16 to UTF-8 direction. The check counts UTF-8 bytes, which can be up to three
  // per UTF-16 unit, so a short source can still exceed the limit.
  if (text.size() + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    destination->Buffer = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, text.size() + 1, kStringTag));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<std::uint16_t>(text.size() + 1);
  } else if (destination->MaximumLength < text.size()) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(destination->Buffer, text.data(), text.size());
  if (destination->MaximumLength > text.size()) destination->Buffer[text.size()] = 0;
  destination->Length = static_cast<std::uint16_t>(text.size());
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  // Zeroing afterwards leaves Length 0 and a null Buffer, so StringView then yields an empty view.
  ExFreePool(string->Buffer);
  *string = {};
}

void RtlFreeAnsiString(ANSI_STRING* string) {
  ExFreePool(string->Buffer);
  *string = {};
}

UNICODE_STRING UnicodeStringOver(std::u16string_view text) {
  // Borrows the view's storage, which must outlive the result. MaximumLength equals Length, so
  // there is no room for a terminator or for growth.
  const auto bytes = static_cast<std::uint16_t>(text.size() * 2);
  return UNICODE_STRING{bytes, bytes, const_cast<char16_t*>(text.data())};
}

ANSI_STRING AnsiStringOver(std::string_view text) {
  const auto bytes = static_cast<std::uint16_t>(text.size());
  return ANSI_STRING{bytes, bytes, const_cast<char*>(text.data())};
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // A high surrogate directly followed by a low one forms one code point. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the loop skips the second unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // unpaired surrogate
    }
    // The range picks the byte count: below 0x80 one byte, below 0x800 two, below 0x10000 three,
    // else four. For example, 0x1F600 becomes F0 9F 98 80.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The lead byte sets the payload bits and the number of continuation bytes. A stray
    // continuation byte or a byte from 0xF8 up keeps extra 0 and is marked invalid below.
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t extra = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      extra = 1;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      extra = 2;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      extra = 3;
    }
    bool valid = b0 < 0x80 || extra > 0;
    // For a multi-byte lead this marks the sequence invalid when its continuation bytes would run
    // past the end; for a single byte the test never holds.
    if (i + extra >= text.size() + (extra ? 0 : 1)) valid = valid && i + extra < text.size();
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Only the bad byte is consumed, so the following bytes are examined again as leads. For
    // example, a trailing "\xE2\x82" gives two U+FFFD: the first for the truncated lead, the
    // second for the lone continuation byte.
    if (!valid) {
      out += u'\uFFFD';  // invalid byte: replace it and go on with the next one
      ++i;
      continue;
    }
    i += extra + 1;
    // Code points above the basic plane become a surrogate pair. For example, 0x1F600 minus
    // 0x10000 is 0xF600, which splits into D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}
