// Security descriptors (the descriptor-string subset the system uses) and access checks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/kernel/ps.h"

using ACCESS_MASK = std::uint32_t;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

// Maps generic rights to the file-object rights they stand for.
ACCESS_MASK MapGenericFileAccess(ACCESS_MASK access);

struct ACE {
  SID sid;
  ACCESS_MASK mask = 0;  // generic rights already mapped
};

struct SECURITY_DESCRIPTOR {
  bool hasDacl = false;  // no access list at all: everyone has full access
  std::vector<ACE> allow;  // access-allowed entries, in order
  bool lowIntegrityLabel = false;  // mandatory label S-1-16-4096 in the system list
};

// Parses "D:P(A;;GA;;;SY)(A;;GR;;;BU)" and the like: access-allowed entries with GA, GR,
// GW, GX, FA or a hexadecimal mask for SY, BA, BU, AU, WD or an explicit SID.
bool SeParseSecurityDescriptorString(std::string_view text, SECURITY_DESCRIPTOR* descriptor);
// Whether the token is granted every right asked for.
bool SeAccessCheck(const SECURITY_DESCRIPTOR& descriptor, const TOKEN& token, ACCESS_MASK desired);
