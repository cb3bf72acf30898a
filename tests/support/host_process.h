// A real drvhost for end-to-end tests: started on temporary state and run directories,
// stopped with SIGTERM as the system would be.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class HostProcess {
 public:
  // extraArguments are passed to drvhost as they are (for example --driver NAME=PATH).
  explicit HostProcess(std::vector<std::string> extraArguments = {}, std::vector<std::string> environment = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts the host and waits until its socket answers; sets QUORVANTINE_RUN for this
  // process so the user-mode platform finds it. Started again after Stop, the host runs on
  // the same directories, as a restarted system does.
  bool Start(std::string* error);
  // SIGTERM, then waits; returns the exit status (-1 when it had to be killed).
  int Stop();

  const std::string& StateDir() const { return stateDir_; }
  const std::string& RunDir() const { return runDir_; }
  pid_t Pid() const { return pid_; }

  // The folder of the build's programs and drivers (beside the test binary).
  static std::string BinDir();

 private:
  std::vector<std::string> extraArguments_;
  std::vector<std::string> environment_;
  std::string root_;
  std::string stateDir_;
  std::string runDir_;
  pid_t pid_ = -1;
};

// Runs fn in a child process with the given uid and gid (and no supplementary groups);
// returns the child's exit status, or -1 when it did not exit normally.
int RunAsUser(unsigned uid, unsigned gid, int (*fn)(void*), void* context);
