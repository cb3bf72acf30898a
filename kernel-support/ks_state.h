// The library's state: one instance per driver (each driver links its own copy).
#pragma once

#include <cstdint>

#include "platform/kernel/ntstring.h"

struct DRIVER_OBJECT;
class EPROCESS;
struct KS_REQUEST_LIST;

struct KsLibraryState {
  bool noExecute = false;
  bool started = false;
  KS_REQUEST_LIST* requests = nullptr;  // the library's own request list
  DRIVER_OBJECT* driverObject = nullptr;
  UNICODE_STRING* serviceName = nullptr;
  UNICODE_STRING* registryPath = nullptr;
  UNICODE_STRING* systemRoot = nullptr;
  UNICODE_STRING* system32 = nullptr;
  UNICODE_STRING* drivers = nullptr;
  EPROCESS* homeProcess = nullptr;  // referenced
  void* homeProcessHandle = nullptr;
  std::uint32_t pageSize = 0;
  std::uint32_t processorCount = 0;
  std::uint8_t randomState[64] = {};
};

KsLibraryState& KsState();
