// Who a local client is: its token, from its uid, gid, groups and login.
#pragma once

#include <cstdint>
#include <string>

class TOKEN;

struct ClientIdentityPolicy {
  // Members of this group are administrators, as root is.
  std::string adminGroup = "sudo";
};

// The logon id of a process: its kernel audit session where it has one, else one per uid.
std::uint64_t LogonIdOf(int pid, unsigned uid);

// A new token (referenced) for the process pid running as uid/gid.
TOKEN* MakeClientToken(int pid, unsigned uid, unsigned gid, const ClientIdentityPolicy& policy);
