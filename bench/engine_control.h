// Control requests to an engine started in the benchmark's own process.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/control.h"

// A control request with a system buffer owned by the caller.
inline NTSTATUS SendControl(std::uint32_t code, std::vector<std::uint8_t>& buffer, std::uint32_t inputLength,
                            std::uint32_t outputLength) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildDeviceIoControlRequest(code, EngineControlDevice(), nullptr, 0, nullptr, 0, false, &event, &ioStatus);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  irp->AssociatedIrp.SystemBuffer = buffer.data();
  return IoCallDriverAndWait(EngineControlDevice(), irp, &event, &ioStatus);
}
