#include "kernel-support/ks.h"
#include "platform/kernel/object.h"

NTSTATUS KsReferenceObject(void* object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  ObReferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS KsDereferenceObject(void** object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  if (*object) ObDereferenceObject(*object);
  *object = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS KsReferenceObjectByHandle(void* handle, void** object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  return ObReferenceObjectByHandleAnyType(handle, object);
}

NTSTATUS KsQueryObjectName(void* object, UNICODE_STRING** name) {
  if (!object || !name) return STATUS_INVALID_PARAMETER;
  *name = nullptr;
  UNICODE_STRING queried{};
  NTSTATUS status = ObQueryNameString(object, &queried);
  if (!NT_SUCCESS(status)) return status;
  status = KsCreateString(name, queried.Buffer, queried.Length, queried.Length);
  RtlFreeUnicodeString(&queried);
  return status;
}

NTSTATUS KsCloseHandle(void** handle) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = ZwClose(*handle);
  if (NT_SUCCESS(status)) *handle = nullptr;
  return status;
}
