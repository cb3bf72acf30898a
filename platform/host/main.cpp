// drvhost: the stand-in for the operating system. It sets up the kernel platform, loads
// the drivers, serves user-mode programs on <run>/host.sock and the device files under
// <run>/devices, and on SIGTERM shuts the system down (shutdown requests first).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/host/client_server.h"
#include "platform/host/device_files.h"
#include "platform/host/drive_mounts.h"
#include "platform/host/drivers.h"
#include "platform/host/services.h"
#include "platform/kernel/io.h"
#include "platform/kernel/mountmgr.h"
#include "platform/kernel/registry.h"

namespace {

// extraDrivers load after the registry's start services, in the order given on the command line.
struct Options {
  std::string stateDir = "/var/lib/quorvantine";
  std::string runDir = "/run/quorvantine";
  ClientIdentityPolicy identity;
  std::vector<std::pair<std::string, std::string>> extraDrivers;  // service, image path
};

void Usage() {
  std::fprintf(stderr,
               "usage: drvhost [--state DIR] [--run DIR] [--admin-group NAME] [--driver SERVICE=PATH]...\n"
               "  --state DIR    persistent state: registry, drivers, application data (default /var/lib/quorvantine)\n"
               "  --run DIR      socket, device files and drive mount points (default /run/quorvantine)\n"
               "  --admin-group  members of this group are administrators (default sudo)\n"
               "  --driver       also load this driver at start\n");
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the argument after the option; an option with no value after it makes parsing fail,
    // and main then prints the usage and exits with 2.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--state") {
      if (!value(&options->stateDir)) return false;
    } else if (arg == "--run") {
      if (!value(&options->runDir)) return false;
    } else if (arg == "--admin-group") {
      if (!value(&options->identity.adminGroup)) return false;
    } else if (arg == "--driver") {
      std::string driver;
      if (!value(&driver)) return false;
      const auto equals = driver.find('=');
      // The service name must not be empty: "=a.sys" and "a.sys" are rejected, while "svc=" is
      // accepted with an empty path.
      if (equals == std::string::npos || equals == 0) return false;
      options->extraDrivers.emplace_back(driver.substr(0, equals), driver.substr(equals + 1));
    } else {
      return false;
    }
  }
  return true;
}

void Log(const std::string& text) { std::fprintf(stderr, "drvhost: %s\n", text.c_str()); }

// Ends the logon sessions whose last process has gone, once a second.
class LogonWatch {
 public:
  void Start() {
    thread_ = std::thread([this] {
      // The lock guards only stop_ and the wait; it is released while sessions are ended, so Stop
      // can set stop_ without waiting for a pass. A timeout or a spurious wake just runs one more
      // pass.
      std::unique_lock guard(lock_);
      while (!stop_) {
        wake_.wait_for(guard, std::chrono::seconds(1));
        if (stop_) break;
        guard.unlock();
        EndFinishedLogonSessions();
        guard.lock();
      }
    });
  }
  void Stop() {
    {
      std::lock_guard guard(lock_);
      // Setting stop_ under the lock means the thread either sees it before it waits or is already
      // waiting and gets the notify, so the wake-up is not lost.
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The names every driver expects: the device and driver folders, the DOS device folder
// with its alias, and the Windows folder.
void PrepareNamespace(const Options& options) {
  ObCreateDirectory(u"\\Device");
  ObCreateDirectory(u"\\Driver");
  ObCreateDirectory(u"\\??");
  ObCreateDirectory(u"\\Sessions");
  UNICODE_STRING dosDevices = UnicodeStringOver(u"\\DosDevices");
  UNICODE_STRING global = UnicodeStringOver(u"\\??");
  IoCreateSymbolicLink(&dosDevices, &global);
  const std::u16string windows = u"\\??\\" + Utf8ToUtf16(options.stateDir + "/windows");
  UNICODE_STRING systemRoot = UnicodeStringOver(u"\\SystemRoot");
  UNICODE_STRING windowsPath = UnicodeStringOver(windows);
  IoCreateSymbolicLink(&systemRoot, &windowsPath);
}

bool MakeDirectories(const Options& options, std::string* error) {
  std::error_code code;
  for (const std::string& dir : {options.stateDir, options.stateDir + "/windows/System32/Drivers",
                                 options.runDir, options.runDir + "/devices", options.runDir + "/drives",
                                 options.runDir + "/sessions"}) {
    std::filesystem::create_directories(dir, code);
    if (code) {
      *error = "cannot create " + dir + ": " + code.message();
      return false;
    }
  }
  // Mode 0755 lets every user traverse the run folder to reach host.sock and the device files.
  chmod(options.runDir.c_str(), 0755);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  std::string error;
  if (!MakeDirectories(options, &error)) {
    Log(error);
    return 1;
  }

  // SIGTERM and SIGINT end the system; they are taken synchronously below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The mask is set before any thread starts, so every thread inherits it and the stop signals are
  // taken only by the sigwait at the end.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a client that has hung up then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  PrepareNamespace(options);

  // Device files are served before the registry and drivers exist, and each later failure path
  // stops them again.
  DeviceFiles deviceFiles(options.runDir + "/devices", options.identity);
  if (!deviceFiles.Start(&error)) {
    Log(error);
    return 1;
  }
  const NTSTATUS hive = RegistryMountSystemHive(options.stateDir + "/registry/system.db");
  if (!NT_SUCCESS(hive)) {
    Log("cannot open the system registry under " + options.stateDir + "/registry");
    deviceFiles.Stop();
    return 1;
  }
  if (!NT_SUCCESS(MountMgrStart()) || !DriveMountsStart(options.runDir, &error)) {
    Log("cannot start the mount manager " + error);
    deviceFiles.Stop();
    return 1;
  }
  LogonWatch logonWatch;
  logonWatch.Start();
  // Registers the built drivers found beside this executable, which ServicesToLoadAtStart then
  // reads back from the registry.
  RegisterBuiltDrivers(std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  std::vector<ServiceToLoad> drivers = ServicesToLoadAtStart(options.stateDir);
  for (const auto& [service, image] : options.extraDrivers) drivers.push_back({service, image});
  for (const ServiceToLoad& driver : drivers) {
    // A driver that fails is logged and the rest still load; startup carries on without it.
    if (!LoadDriver(driver.name, driver.imagePath, &error)) {
      Log("driver " + driver.name + " (" + driver.imagePath + "): " + error);
    } else {
      Log("loaded driver " + driver.name);
    }
  }
  // The client socket opens only after every start driver has run, so no program can send requests
  // earlier.
  ClientServer clients(options.runDir + "/host.sock", options.identity);
  if (!clients.Start(&error)) {
    Log(error);
    logonWatch.Stop();
    DriveMountsStop();
    deviceFiles.Stop();
    return 1;
  }
  Log("ready: state " + options.stateDir + ", run " + options.runDir);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  Log("shutting down");
  // Teardown runs roughly in reverse: clients stop first so no request arrives meanwhile, drives
  // are unmounted before IoShutdownSystem, and the registry is unmounted last.
  clients.Stop();
  logonWatch.Stop();
  DriveMountsStop();
  IoShutdownSystem();
  deviceFiles.Stop();
  RegistryUnmountAll();
  Log("stopped");
  return 0;
}
