/*
 * Runs drvhost as a child for tests. Start creates a private temporary root once, with state and
 * run directories under it, forks and execs drvhost from the binaries' folder, then polls until
 * HostConnection::Connect succeeds through QUORVANTINE_RUN. Stop sends SIGTERM and reaps the
 * child, using SIGKILL after 60 s; the destructor stops the host and deletes the root. RunAsUser
 * forks a child that drops to the given ids before calling fn.
 */
#include "tests/support/host_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/user/host_connection.h"

namespace fs = std::filesystem;

// The folder of the running binary, resolved through /proc/self/exe.
std::string HostProcess::BinDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

HostProcess::HostProcess(std::vector<std::string> extraArguments, std::vector<std::string> environment)
    : extraArguments_(std::move(extraArguments)), environment_(std::move(environment)) {}

HostProcess::~HostProcess() {
  Stop();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

bool HostProcess::Start(std::string* error) {
  if (root_.empty()) {
    // mkdtemp replaces the XXXXXX in place; the root is made only while root_ is empty, so a
    // restart reuses the same directories.
    char pattern[] = "/tmp/qvhost.XXXXXX";
    if (!mkdtemp(pattern)) {
      *error = "mkdtemp failed";
      return false;
    }
    root_ = pattern;
    // Removes write permission for group and others.
    fs::permissions(root_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    stateDir_ = root_ + "/state";
    runDir_ = root_ + "/run";
  }
  const std::string host = BinDir() + "/drvhost";
  std::vector<std::string> args{host, "--state", stateDir_, "--run", runDir_};
  args.insert(args.end(), extraArguments_.begin(), extraArguments_.end());
  pid_ = fork();
  if (pid_ == 0) {
    // Set only in the child, which execs at once; each entry has the NAME=VALUE form putenv
    // expects.
    for (const std::string& e : environment_) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(host.c_str(), argv.data());
    // Exit status 127 when the exec fails; the parent's poll sees the early exit.
    _exit(127);
  }
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  // Set before polling so that Connect in this process reaches the new host's socket.
  setenv("QUORVANTINE_RUN", runDir_.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG reports a child that has already exited, which ends Start with an error instead of
    // waiting out the 20 s.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "drvhost exited during start";
      return false;
    }
    if (HostConnection::Connect()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "drvhost did not answer within 20 s";
  return false;
}

int HostProcess::Stop() {
  // Without a running child there is nothing to stop, and -1 is returned.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunAsUser(unsigned uid, unsigned gid, int (*fn)(void*), void* context) {
  const pid_t child = fork();
  if (child == 0) {
    // Groups and gid are dropped before uid, because after setuid a non-root process can no longer
    // change its gid; any failure exits with 126.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    _exit(fn(context));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
