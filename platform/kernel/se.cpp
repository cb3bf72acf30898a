/*
 * Parses the access-allowed subset of descriptor strings into a SECURITY_DESCRIPTOR and checks a
 * token's groups against it. Each entry's rights are mapped from generic to file rights when
 * parsed, and SeAccessCheck maps the request the same way, so both sides compare file rights.
 */
#include "platform/kernel/se.h"

#include <charconv>
#include <string>

ACCESS_MASK MapGenericFileAccess(ACCESS_MASK access) {
  // Non-generic bits pass through and each generic bit is replaced by its file set:
  // GENERIC_READ|DELETE (0x80010000) becomes 0x00120089|0x00010000 = 0x00130089.
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

namespace {

bool ParseRights(std::string_view text, ACCESS_MASK* mask) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // The hex form must consume the whole text and fit in 32 bits, so a bare "0x" fails.
    const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), *mask, 16);
    return error == std::errc() && end == text.data() + text.size();
  }
  *mask = 0;
  // Otherwise the text is two-letter codes OR'ed together, as in "GRGW". An odd length or an
  // unknown code fails, and empty text yields mask 0.
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view right = text.substr(i, 2);
    if (right == "GA") *mask |= GENERIC_ALL;
    else if (right == "GR") *mask |= GENERIC_READ;
    else if (right == "GW") *mask |= GENERIC_WRITE;
    else if (right == "GX") *mask |= GENERIC_EXECUTE;
    else if (right == "FA") *mask |= FILE_ALL_ACCESS;
    else return false;
  }
  return true;
}

bool ParseTrustee(std::string_view text, SID* sid) {
  if (text == "SY") *sid = SidLocalSystem();
  else if (text == "BA") *sid = SidAdministrators();
  else if (text == "BU") *sid = SidUsers();
  else if (text == "AU") *sid = SidAuthenticatedUsers();
  else if (text == "WD") *sid = SidEveryone();
  else return SID::Parse(text, sid);
  return true;
}

// One "(A;;rights;;;trustee)" entry.
bool ParseAce(std::string_view text, ACE* ace) {
  std::string_view fields[6];
  for (int i = 0; i < 6; ++i) {
    const std::size_t semicolon = text.find(';');
    if (i < 5 && semicolon == std::string_view::npos) return false;
    // The first five fields end at a semicolon and the sixth is the rest, so "A;;GA;;;SY" gives A,
    // "", GA, "", "", SY. Fields 1, 3 and 4 are ignored.
    fields[i] = i < 5 ? text.substr(0, semicolon) : text;
    if (i < 5) text.remove_prefix(semicolon + 1);
  }
  if (fields[0] != "A") return false;
  ACCESS_MASK rights = 0;
  if (!ParseRights(fields[2], &rights) || !ParseTrustee(fields[5], &ace->sid)) return false;
  ace->mask = MapGenericFileAccess(rights);
  return true;
}

}  // namespace

bool SeParseSecurityDescriptorString(std::string_view text, SECURITY_DESCRIPTOR* descriptor) {
  *descriptor = SECURITY_DESCRIPTOR{};
  // Empty text leaves hasDacl false, which SeAccessCheck treats as granting everything.
  if (text.empty()) return true;
  if (!text.starts_with("D:")) return false;
  text.remove_prefix(2);
  descriptor->hasDacl = true;
  while (!text.empty() && text[0] != '(') text.remove_prefix(1);  // flags such as P
  // Each entry must start at '(' right after the previous ')'; any other character between entries
  // fails the parse.
  while (!text.empty()) {
    if (text[0] != '(') return false;
    const std::size_t close = text.find(')');
    if (close == std::string_view::npos) return false;
    ACE ace;
    if (!ParseAce(text.substr(1, close - 1), &ace)) return false;
    descriptor->allow.push_back(ace);
    text.remove_prefix(close + 1);
  }
  return true;
}

bool SeAccessCheck(const SECURITY_DESCRIPTOR& descriptor, const TOKEN& token, ACCESS_MASK desired) {
  if (!descriptor.hasDacl) return true;
  desired = MapGenericFileAccess(desired);
  ACCESS_MASK granted = 0;
  for (const ACE& ace : descriptor.allow) {
    if (token.HasGroup(ace.sid)) granted |= ace.mask;
  }
  // MAXIMUM_ALLOWED succeeds when any matching entry grants something. Otherwise every asked bit
  // must be granted, so a BU entry with GR grants FILE_READ_DATA but not FILE_WRITE_DATA.
  if (desired & MAXIMUM_ALLOWED) return granted != 0;
  return (desired & ~granted) == 0;
}
