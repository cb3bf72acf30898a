/*
 * Gives a test program one drvhost started in SetUp and stopped in TearDown, connecting the client
 * library through MvolInitialize only when a routine exists and morve.sys was built.
 */
#include "tests/support/engine_host.h"

#include <filesystem>
#include <string>

void EngineHostEnvironment::SetUp() {
  host_ = new HostProcess();
  std::string error;
  ASSERT_TRUE(host_->Start(&error)) << error;
  if (!routine_ || !std::filesystem::exists(HostProcess::BinDir() + "/morve.sys")) return;
  engineLoaded_ = MvolInitialize(routine_);
  EXPECT_TRUE(engineLoaded_) << "MvolInitialize failed with " << MvolGetErrorCode();
}

void EngineHostEnvironment::TearDown() {
  if (host_) host_->Stop();
}
