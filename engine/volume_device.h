// Requests on a bare volume device: open and close with the access check, reads and
// writes served at once from the storage object, device controls answered by the volume's
// worker thread, the paging-file usage notification and shutdown.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"

struct VOLUME;

// Private device controls that set and clear DO_VERIFY_VOLUME on the volume device; only
// kernel-mode requestors may send them.
constexpr std::uint32_t IOCTL_VOLUME_SET_VERIFY_FLAG = CTL_CODE(FILE_DEVICE_DISK, 0x100, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr std::uint32_t IOCTL_VOLUME_CLEAR_VERIFY_FLAG = CTL_CODE(FILE_DEVICE_DISK, 0x101, METHOD_NEITHER, FILE_ANY_ACCESS);

// Dispatch routine of every bare volume device.
NTSTATUS VolumeDeviceDispatch(DEVICE_OBJECT* device, IRP* irp);
// Completes every request waiting in the volume's request queue; runs on its worker thread.
void VolumeDeviceServeQueue(VOLUME* volume);
