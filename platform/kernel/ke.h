// Executive services: time.
#pragma once

#include <cstdint>

// 100-ns intervals since 1601-01-01 (UTC).
std::int64_t KeQuerySystemTime();
