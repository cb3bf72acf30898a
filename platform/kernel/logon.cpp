/*
 * Keeps one process-wide table of active logon sessions and of registered termination routines,
 * both guarded by a single mutex. The host adds a session once with its uid and gid and gets its
 * DOS device folder made; drivers mark sessions they want to hear about. When the host ends a
 * session, its entry is taken out under the lock, and the routines are called outside the lock
 * only if the session was marked. Then every symbolic link still in the session's folder is
 * deleted. The folder name comes from the LUID alone, so it is the same on every call for one
 * session.
 */
#include "platform/kernel/logon.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/kernel/object.h"

namespace {

struct Session {
  LUID id;
  bool marked = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct Sessions {
  std::mutex lock;
  std::vector<Session> active;
  std::vector<SE_LOGON_SESSION_TERMINATED_ROUTINE> routines;
};

Sessions& TheSessions() {
  // Allocated once and never destroyed, so the table stays usable even from code that runs during
  // static destruction.
  static Sessions* sessions = new Sessions;
  return *sessions;
}

}  // namespace

NTSTATUS SeRegisterLogonSessionTerminatedRoutine(SE_LOGON_SESSION_TERMINATED_ROUTINE routine) {
  if (!routine) return STATUS_INVALID_PARAMETER;
  Sessions& s = TheSessions();
  std::lock_guard guard(s.lock);
  s.routines.push_back(routine);
  return STATUS_SUCCESS;
}

NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(SE_LOGON_SESSION_TERMINATED_ROUTINE routine) {
  Sessions& s = TheSessions();
  std::lock_guard guard(s.lock);
  const auto it = std::find(s.routines.begin(), s.routines.end(), routine);
  if (it == s.routines.end()) return STATUS_NOT_FOUND;
  s.routines.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS SeMarkLogonSessionForTerminationNotification(LUID* logonId) {
  if (!logonId) return STATUS_INVALID_PARAMETER;
  Sessions& s = TheSessions();
  std::lock_guard guard(s.lock);
  for (Session& session : s.active) {
    if (session.id == *logonId) {
      session.marked = true;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_SUCH_LOGON_SESSION;
}

std::u16string SeLogonSessionDosDevices(const LUID& logonId) {
  char text[32];
  // HighPart and LowPart are each printed as eight upper-case hex digits; a LUID with HighPart 1
  // and LowPart 0x3E7 gives "00000001-000003E7".
  std::snprintf(text, sizeof text, "%08X-%08X", static_cast<unsigned>(logonId.HighPart), logonId.LowPart);
  return u"\\Sessions\\0\\DosDevices\\" + Utf8ToUtf16(text);
}

void SeLogonSessionStarted(const LUID& logonId, std::uint32_t uid, std::uint32_t gid) {
  Sessions& s = TheSessions();
  {
    std::lock_guard guard(s.lock);
    const bool known =
        std::any_of(s.active.begin(), s.active.end(), [&](const Session& session) { return session.id == logonId; });
    // A repeated start changes nothing: the uid and gid of the first call are kept, and the
    // folders are not made again.
    if (known) return;
    s.active.push_back({logonId, false, uid, gid});
  }
  // Made from the outermost folder inward, so each parent is there before its child.
  for (const char16_t* folder : {u"\\Sessions", u"\\Sessions\\0", u"\\Sessions\\0\\DosDevices"}) {
    ObCreateDirectory(folder);  // a folder that exists already is fine
  }
  ObCreateDirectory(SeLogonSessionDosDevices(logonId));
}

void SeLogonSessionEnded(const LUID& logonId) {
  Sessions& s = TheSessions();
  bool marked = false;
  std::vector<SE_LOGON_SESSION_TERMINATED_ROUTINE> routines;
  {
    std::lock_guard guard(s.lock);
    const auto it =
        std::find_if(s.active.begin(), s.active.end(), [&](const Session& session) { return session.id == logonId; });
    // An unknown or already ended session returns here, so no routine runs and no link is deleted
    // a second time.
    if (it == s.active.end()) return;
    marked = it->marked;
    s.active.erase(it);
    // The routines are copied so they can run after the lock is dropped. A routine that registers
    // or unregisters would otherwise block on this non-recursive mutex.
    routines = s.routines;
  }
  if (marked) {
    for (const SE_LOGON_SESSION_TERMINATED_ROUTINE routine : routines) {
      // Each routine gets its own copy, so a routine that writes through the pointer cannot change
      // the id the next routine sees.
      LUID id = logonId;
      routine(&id);
    }
  }
  const std::u16string folder = SeLogonSessionDosDevices(logonId);
  std::u16string names;
  // The listing is split at NUL characters. For a listing of "C:\0Z:\0", the links folder\C: and
  // folder\Z: are deleted in that order.
  if (!NT_SUCCESS(ObListDirectory(folder, &names))) return;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = names.find(u'\0', start);
    const std::u16string link = folder + u"\\" + names.substr(start, end - start);
    UNICODE_STRING name = UnicodeStringOver(link);
    IoDeleteSymbolicLink(&name);
    start = end + 1;
  }
}

std::vector<LUID> SeActiveLogonSessions() {
  Sessions& s = TheSessions();
  std::lock_guard guard(s.lock);
  std::vector<LUID> ids;
  for (const Session& session : s.active) ids.push_back(session.id);
  return ids;
}

// For an unknown session it returns false and leaves *uid and *gid untouched.
bool SeLogonSessionUser(const LUID& logonId, std::uint32_t* uid, std::uint32_t* gid) {
  Sessions& s = TheSessions();
  std::lock_guard guard(s.lock);
  for (const Session& session : s.active) {
    if (session.id == logonId) {
      *uid = session.uid;
      *gid = session.gid;
      return true;
    }
  }
  return false;
}
