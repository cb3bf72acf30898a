// Drive letters of volumes: global letters through the mount manager and its database,
// session-only letters in a logon session's DOS device folder, their removal, the drop of
// a logon session's letters, and the link request that drives them.
#pragma once

#include <cstdint>

#include "engine/volume.h"

// Digest of the control device's name (part of every unique id) and the routine that
// hears of ended logon sessions. Called once the control device exists.
NTSTATUS LettersStart(DEVICE_OBJECT* controlDevice);
void LettersStop();

// Gives the volume its letter. `fromUserMode` says whether the owner check applies to the
// caller. A failure leaves no link, no database value of its own making and no letter.
NTSTATUS AssignLetters(VOLUME* volume, std::int32_t partition, char16_t letter, const char16_t* additionalLetters,
                       std::uint8_t additionalCount, bool sessionOnly, std::uint32_t sessionId, std::uint64_t logonId,
                       bool fromUserMode);
NTSTATUS RemoveLetters(VOLUME* volume, std::int32_t partition);
// Removes the session-only letters recorded with this logon id; always succeeds.
NTSTATUS DropSessionLetters(std::uint64_t logonId);

// The link request: `buffer` is the request's system buffer of `inputLength` bytes.
NTSTATUS LinkRequest(std::uint8_t* buffer, std::uint32_t inputLength, KPROCESSOR_MODE requestorMode);
