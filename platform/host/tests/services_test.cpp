/*
 * Checks two parts of the service setup: how driver image paths become host paths below a given
 * root, and that drivers found in a build folder are registered once in a system hive made for the
 * test and then listed for start with the bus driver first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/host/services.h"
#include "platform/kernel/registry.h"

namespace fs = std::filesystem;

TEST(Services, ImagePathsBecomeHostPaths) {
  struct Case {
    std::u16string image;
    std::string host;
  };
  // Both spellings of SystemRoot and a relative System32 name land below "/s/windows", e.g.
  // "\systemroot\x.sys" as "/s/windows/x.sys"; absolute host paths stay as they are.
  const Case cases[] = {
      {u"\\??\\/opt/q/morve.sys", "/opt/q/morve.sys"},
      {u"\\SystemRoot\\System32\\drivers\\morve.sys", "/s/windows/System32/drivers/morve.sys"},
      {u"\\systemroot\\x.sys", "/s/windows/x.sys"},
      {u"System32\\Drivers\\vhubdrv.sys", "/s/windows/System32/Drivers/vhubdrv.sys"},
      {u"/abs/y.sys", "/abs/y.sys"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageHostPath(c.image, "/s"), c.host);
}

TEST(Services, BuiltDriversAreRegisteredOnceAndLoadedBusFirst) {
  // One folder per process id, so runs in parallel do not share files.
  const fs::path dir = fs::temp_directory_path() / ("qvservices-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "morve.sys") << "x";
  std::ofstream(dir / "bin" / "vhubdrv.sys") << "x";
  ASSERT_EQ(RegistryMountSystemHive((dir / "system.db").string()), STATUS_SUCCESS);

  RegisterBuiltDrivers((dir / "bin").string());
  auto order = ServicesToLoadAtStart(dir.string());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].name, "DEZIVere") << "the engine depends on the bus";
  EXPECT_EQ(order[0].imagePath, (dir / "bin" / "vhubdrv.sys").string());
  EXPECT_EQ(order[1].name, "ZUZAZadiva");

  // An installed engine service is left as it is.
  RegisterBuiltDrivers("/elsewhere");
  order = ServicesToLoadAtStart(dir.string());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1].imagePath, (dir / "bin" / "morve.sys").string());

  RegistryUnmountAll();
  fs::remove_all(dir);
}
