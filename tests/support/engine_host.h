// One real host with the engine loaded for a whole test program, and the client library
// connected to it, as a process has. Register it with AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>

#include "client/mvol.h"
#include "tests/support/host_process.h"

class EngineHostEnvironment : public ::testing::Environment {
 public:
  // The library's engine events go to the routine. Without a routine the program itself
  // stays unconnected (its child processes connect on their own).
  explicit EngineHostEnvironment(MVOL_NOTIFY_ROUTINE routine) : routine_(routine) {}

  // Starts the host; when the engine driver is built and a routine given, connects the
  // library. A failed connection is a test failure but not a fatal one: tests that need
  // no engine still run.
  void SetUp() override;
  void TearDown() override;

  static HostProcess& Host() { return *host_; }
  // Whether the library is connected to a loaded engine.
  static bool EngineLoaded() { return engineLoaded_; }

 private:
  MVOL_NOTIFY_ROUTINE routine_;
  static inline HostProcess* host_ = nullptr;
  static inline bool engineLoaded_ = false;
};
