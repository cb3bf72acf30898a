/*
 * Creates, converts, joins and compares counted Unicode and ANSI strings for the library. Every
 * string created here is one pool block from CreateCounted: the header, its buffer right after it,
 * and an extra zero character, so the buffer stays zero-terminated past MaximumLength. Lengths are
 * byte counts held in 16 bits, so each builder checks its size against 0xFFFF before narrowing.
 * KsReleaseString and KsReleaseAnsiString free such a block, and they also free a buffer that was
 * swapped for a separate allocation.
 */
#include <cstring>

#include "kernel-support/ks.h"

namespace {

// Separate tags for Unicode strings, ANSI strings and plain zero-terminated copies.
constexpr std::uint32_t kStringTag = PoolTag("Xsu ");
constexpr std::uint32_t kAnsiTag = PoolTag("Xsa ");
constexpr std::uint32_t kBytesTag = PoolTag("Xsz ");

// One block: the header, then maximumLength bytes of characters, then a zero character.
template <typename StringType, typename Char>
NTSTATUS CreateCounted(StringType** result, const void* bytes, std::uint16_t length, std::uint16_t maximumLength,
                       std::uint32_t tag) {
  // Null bytes are allowed only when length is zero. On any later failure *result stays null.
  if (!result || (!bytes && length != 0)) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  if (maximumLength < length) return STATUS_INVALID_PARAMETER;
  // For example, a UNICODE_STRING with maximumLength 10 takes sizeof(UNICODE_STRING) + 10 + 2
  // bytes. The sum is computed in size_t, so a maximumLength of 0xFFFF plus the terminator does
  // not wrap.
  auto* block = static_cast<std::uint8_t*>(KsAllocate(sizeof(StringType) + maximumLength + sizeof(Char), tag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* string = reinterpret_cast<StringType*>(block);
  string->Buffer = reinterpret_cast<Char*>(block + sizeof(StringType));
  string->Length = length;
  string->MaximumLength = maximumLength;
  // The whole buffer is zeroed, not just its tail, so unused room and the terminator both start
  // cleared.
  std::memset(string->Buffer, 0, maximumLength + sizeof(Char));
  if (length) std::memcpy(string->Buffer, bytes, length);
  *result = string;
  return STATUS_SUCCESS;
}

template <typename StringType>
void ReleaseCounted(StringType** string) {
  if (!string || !*string) return;
  StringType* s = *string;
  // This is the address where CreateCounted placed the buffer; any other non-null buffer came from
  // a separate allocation.
  auto* inside = reinterpret_cast<std::uint8_t*>(s) + sizeof(StringType);
  // A buffer that was replaced by a separate allocation goes first.
  if (s->Buffer && reinterpret_cast<std::uint8_t*>(s->Buffer) != inside) ExFreePool(s->Buffer);
  KsRelease(string);
}

char16_t Fold(char16_t c, bool caseInsensitive) { return caseInsensitive ? RtlUpcaseUnicodeChar(c) : c; }

// Only * is special; it matches any run of characters, including none. Example: a*c against abbc.
// The a matches. The * saves star=1 and resume=1. The c then fails on each b, so resume moves to 2
// and then 3. The c matches, the pattern is used up, and the result is true.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view text, bool caseInsensitive) {
  // Greedy matching with backtracking to the last star.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::u16string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && Fold(pattern[p], caseInsensitive) == Fold(text[t], caseInsensitive)) {
      ++p;
      ++t;
    } else if (star != std::u16string_view::npos) {
      // Retries the pattern after the last star one text character further on, letting the star
      // take one more character.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace

NTSTATUS KsCreateString(UNICODE_STRING** result, const void* bytes, std::uint16_t length, std::uint16_t maximumLength) {
  return CreateCounted<UNICODE_STRING, char16_t>(result, bytes, length, maximumLength, kStringTag);
}

NTSTATUS KsCreateAnsiString(ANSI_STRING** result, const void* bytes, std::uint16_t length, std::uint16_t maximumLength) {
  return CreateCounted<ANSI_STRING, char>(result, bytes, length, maximumLength, kAnsiTag);
}

NTSTATUS KsDuplicateString(UNICODE_STRING** result, const UNICODE_STRING* source) {
  if (!result) return STATUS_INVALID_PARAMETER;
  // A null source gives an empty string with no room, not an error.
  if (!source) return KsCreateString(result, nullptr, 0, 0);
  return KsCreateString(result, source->Buffer, source->Length, source->Length);
}

NTSTATUS KsDuplicateUpcaseString(UNICODE_STRING** result, const UNICODE_STRING* source) {
  if (!result || !source) return STATUS_INVALID_PARAMETER;
  // The copy only sizes the new buffer. The upcase call then rewrites it from source without
  // allocating, because its last argument is false.
  const NTSTATUS status = KsCreateString(result, source->Buffer, source->Length, source->Length);
  if (!NT_SUCCESS(status)) return status;
  return RtlUpcaseUnicodeString(*result, source, false);
}

NTSTATUS KsAnsiToString(UNICODE_STRING** result, const ANSI_STRING* source) {
  if (!result || !source) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  const std::u16string text = Utf8ToUtf16(StringView(*source));
  // Allows two bytes per input byte plus a terminator; for example, Length 10 gives 22. The UTF-8
  // decode only checks that the text fits, and the Rtl call does the real conversion into the
  // preallocated buffer.
  const std::size_t maximum = 2 * static_cast<std::size_t>(source->Length) + 2;
  if (maximum > 0xFFFF || text.size() * 2 > maximum) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING* string = nullptr;
  NTSTATUS status = KsCreateString(&string, nullptr, 0, static_cast<std::uint16_t>(maximum));
  if (!NT_SUCCESS(status)) return status;
  status = RtlAnsiStringToUnicodeString(string, source, false);
  if (!NT_SUCCESS(status)) {
    // The half-built string is freed, so *result stays null on failure.
    KsReleaseString(&string);
    return status;
  }
  *result = string;
  return STATUS_SUCCESS;
}

NTSTATUS KsStringToAnsi(ANSI_STRING** result, const UNICODE_STRING* source) {
  if (!result || !source) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  const std::string text = Utf16ToUtf8(StringView(*source));
  // The extra byte in MaximumLength leaves room for a terminator, and CreateCounted adds its own
  // zero beyond it.
  if (text.size() + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  return KsCreateAnsiString(result, text.data(), static_cast<std::uint16_t>(text.size()),
                            static_cast<std::uint16_t>(text.size() + 1));
}

NTSTATUS KsCopyToZeroTerminated(char** result, const ANSI_STRING* source) {
  if (!result || !source) return STATUS_INVALID_PARAMETER;
  *result = static_cast<char*>(KsAllocate(static_cast<std::size_t>(source->Length) + 1, kBytesTag));
  if (!*result) return STATUS_INSUFFICIENT_RESOURCES;
  if (source->Length) std::memcpy(*result, source->Buffer, source->Length);
  (*result)[source->Length] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS KsJoinPath(UNICODE_STRING** result, const UNICODE_STRING* first, const UNICODE_STRING* second) {
  if (!result || !first || !second) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  std::u16string_view head = StringView(*first);
  std::u16string_view tail = StringView(*second);
  while (!head.empty() && head.back() == u'\\') head.remove_suffix(1);
  while (!tail.empty() && tail.front() == u'\\') tail.remove_prefix(1);
  std::u16string joined(head);
  if (!joined.empty()) joined += u'\\';
  joined += tail;
  // The byte count must fit the 16-bit length; the limit of 0xFFFD keeps it at most 0xFFFC, which
  // is 32766 characters.
  if (joined.size() * 2 > 0xFFFD) return STATUS_INVALID_PARAMETER;
  const auto bytes = static_cast<std::uint16_t>(joined.size() * 2);
  return KsCreateString(result, joined.data(), bytes, bytes);
}

bool KsComparePrefix(const UNICODE_STRING* prefix, const UNICODE_STRING* text) {
  if (!prefix || !text) return false;
  // The true argument makes the prefix test ignore case.
  return RtlPrefixUnicodeString(prefix, text, true);
}

bool KsCompareN(const UNICODE_STRING* a, const UNICODE_STRING* b, std::uint32_t characters) {
  if (!a || !b) return false;
  const std::u16string_view x = StringView(*a);
  const std::u16string_view y = StringView(*b);
  // If either string is shorter than the count, the result is false even when the shorter one
  // matches so far. The comparison ignores case.
  if (x.size() < characters || y.size() < characters) return false;
  return EqualsIgnoreCase(x.substr(0, characters), y.substr(0, characters));
}

bool KsWildcardCompare(const UNICODE_STRING* pattern, const UNICODE_STRING* text, bool caseInsensitive) {
  if (!pattern || !text) return false;
  return WildcardMatch(StringView(*pattern), StringView(*text), caseInsensitive);
}

void KsReleaseString(UNICODE_STRING** string) { ReleaseCounted(string); }
void KsReleaseAnsiString(ANSI_STRING** string) { ReleaseCounted(string); }
