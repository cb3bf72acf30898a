// Logon sessions: the host tells the platform when a logon session is first seen and
// when it has ended; drivers ask to hear of the end of the sessions they mark. Each
// logon session has its DOS device folder "\Sessions\0\DosDevices\HHHHHHHH-LLLLLLLL".
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/ps.h"

constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = NtStatus(0xC000005F);

using SE_LOGON_SESSION_TERMINATED_ROUTINE = NTSTATUS (*)(LUID* logonId);

NTSTATUS SeRegisterLogonSessionTerminatedRoutine(SE_LOGON_SESSION_TERMINATED_ROUTINE routine);
NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(SE_LOGON_SESSION_TERMINATED_ROUTINE routine);
// The registered routines run for this logon session when it ends. An unknown (or
// already ended) logon session gives STATUS_NO_SUCH_LOGON_SESSION.
NTSTATUS SeMarkLogonSessionForTerminationNotification(LUID* logonId);

// The folder of a logon session's DOS devices.
std::u16string SeLogonSessionDosDevices(const LUID& logonId);

// ---- Calls the host makes ------------------------------------------------------------------

// A process of this logon session was seen; makes its DOS device folder. Repeats are fine.
// The Unix user of the session's processes is recorded for the session's own files.
void SeLogonSessionStarted(const LUID& logonId, std::uint32_t uid = 0, std::uint32_t gid = 0);
bool SeLogonSessionUser(const LUID& logonId, std::uint32_t* uid, std::uint32_t* gid);
// No process of the logon session remains: the routines run when it was marked, then its
// remaining DOS device links are deleted and the session is forgotten.
void SeLogonSessionEnded(const LUID& logonId);
std::vector<LUID> SeActiveLogonSessions();
