/*
 * Builds the token for a local client process from what /proc and the group database say about it.
 * MakeClientToken reads the process's supplementary groups, grants administrator rights for uid 0
 * or membership of the policy's group, derives the logon id, and registers that logon session
 * before creating a token that carries it.
 */
#include "platform/host/identity.h"

#include <grp.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/kernel/logon.h"
#include "platform/kernel/ps.h"

namespace {

std::vector<std::uint32_t> SupplementaryGroups(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::vector<std::uint32_t> groups;
  while (std::getline(status, line)) {
    if (!line.starts_with("Groups:")) continue;
    // substr(7) skips the "Groups:" tag; a process that has already gone yields no groups.
    std::istringstream values(line.substr(7));
    std::uint32_t gid;
    while (values >> gid) groups.push_back(gid);
  }
  return groups;
}

// One logon session per login: the kernel's audit session id when it is set, else one
// derived from the user.
bool InGroup(const char* name, unsigned gid, const std::vector<std::uint32_t>& groups) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // The group's own gid matches either the primary gid or any supplementary group; a lookup that
  // fails or finds no such group means not a member.
  if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  return gid == found->gr_gid || std::count(groups.begin(), groups.end(), found->gr_gid) > 0;
}

}  // namespace

std::uint64_t LogonIdOf(int pid, unsigned uid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/sessionid");
  std::uint64_t session = 0xFFFFFFFF;
  file >> session;
  // The high word keeps the two id spaces apart: audit session 3 gives 0x100000003, while uid 1000
  // without a session gives 0x2000003E8.
  if (file && session != 0xFFFFFFFF) return 0x100000000ull | session;
  return 0x200000000ull | uid;
}

TOKEN* MakeClientToken(int pid, unsigned uid, unsigned gid, const ClientIdentityPolicy& policy) {
  const std::vector<std::uint32_t> groups = SupplementaryGroups(pid);
  const bool administrator = uid == 0 || InGroup(policy.adminGroup.c_str(), gid, groups);
  const std::uint64_t logonId = LogonIdOf(pid, uid);
  SeLogonSessionStarted(LUID::From(logonId), uid, gid);
  return SeCreateUserToken(uid, gid, groups, administrator, logonId, 1);
}
