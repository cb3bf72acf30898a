// Who a local client is: its token, from its uid, gid, groups and login.
#pragma once

#include <string>

class TOKEN;

struct ClientIdentityPolicy {
  // Members of this group are administrators, as root is.
  std::string adminGroup = "sudo";
};

// A new token (referenced) for the process pid running as uid/gid.
TOKEN* MakeClientToken(int pid, unsigned uid, unsigned gid, const ClientIdentityPolicy& policy);
