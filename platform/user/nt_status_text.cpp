// The system's NT-layer message texts for the statuses the engine reports.
#include "platform/kernel/ntstatus.h"
#include "platform/user/win32_programs.h"

// Maps an NT status to its message text as a string literal valid for the whole run; nothing is
// formatted and null is never returned.
const char* NtStatusText(std::int32_t status) {
  // status is a signed 32-bit value, so a caller holding a failure code as an unsigned literal
  // casts it first, as the tests do with static_cast.
  switch (status) {
    // Success gets its symbolic name instead of a sentence, unlike ERROR_SUCCESS in
    // Win32ErrorText.
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    // A title in braces, as here, is part of the returned text and is not stripped.
    case STATUS_UNSUCCESSFUL: return "{Operation Failed} The requested operation was unsuccessful.";
    case STATUS_NOT_IMPLEMENTED: return "{Not Implemented} The requested operation is not implemented.";
    case STATUS_INVALID_HANDLE: return "An invalid HANDLE was specified.";
    case STATUS_INVALID_PARAMETER: return "An invalid parameter was passed to a service or function.";
    case STATUS_NO_SUCH_DEVICE: return "A device which does not exist was specified.";
    case STATUS_NO_SUCH_FILE: return "{File Not Found} The file does not exist.";
    case STATUS_INVALID_DEVICE_REQUEST: return "The specified request is not a valid operation for the target device.";
    case STATUS_END_OF_FILE: return "The end-of-file marker has been reached. There is no valid data in the file beyond this marker.";
    // This and STATUS_INSUFFICIENT_RESOURCES are separate statuses with different texts, the first
    // about quota and the second about system resources.
    case STATUS_NO_MEMORY: return "{Not Enough Quota} Not enough virtual memory or paging file quota is available to complete the specified operation.";
    case STATUS_ACCESS_DENIED: return "{Access Denied} A process has requested access to an object, but has not been granted those access rights.";
    case STATUS_BUFFER_TOO_SMALL: return "{Buffer Too Small} The buffer is too small to contain the entry. No information has been written to the buffer.";
    case STATUS_OBJECT_NAME_INVALID: return "Object Name invalid.";
    case STATUS_OBJECT_NAME_NOT_FOUND: return "Object Name not found.";
    case STATUS_OBJECT_NAME_COLLISION: return "Object Name already exists.";
    case STATUS_OBJECT_PATH_INVALID: return "Object Path Component was not a directory object.";
    case STATUS_OBJECT_PATH_NOT_FOUND: return "{Path Not Found} The path does not exist.";
    case STATUS_OBJECT_PATH_SYNTAX_BAD: return "Object Path Syntax is bad.";
    case STATUS_SHARING_VIOLATION: return "A file cannot be opened because the share access flags are incompatible.";
    case STATUS_DELETE_PENDING: return "A non close operation has been requested of a file object with a delete pending.";
    case STATUS_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case STATUS_DISK_FULL: return "{Disk Full} The disk is full.";
    case STATUS_INSUFFICIENT_RESOURCES: return "Insufficient system resources exist to complete the API.";
    case STATUS_MEDIA_WRITE_PROTECTED: return "The media is write protected.";
    case STATUS_DEVICE_NOT_READY: return "The device is not ready.";
    case STATUS_NOT_SUPPORTED: return "The request is not supported.";
    // This wording differs from Win32ErrorText's for ERROR_INVALID_USER_BUFFER, which begins with
    // The supplied user buffer; the two tables keep their own texts.
    case STATUS_INVALID_USER_BUFFER: return "The user buffer is not valid for the requested operation.";
    case STATUS_WRONG_CREDENTIAL_HANDLE: return "The supplied credential handle does not match the credential associated with the security context.";
    case STATUS_UNRECOGNIZED_VOLUME: return "The volume does not contain a recognized file system.";
    case STATUS_FILE_CORRUPT_ERROR: return "{Corrupt File} The file or directory is corrupt and unreadable.";
    case STATUS_FILE_INVALID: return "The volume for a file has been externally altered so that the opened file is no longer valid.";
    case STATUS_CANCELLED: return "The I/O request was canceled.";
    case STATUS_INVALID_DEVICE_STATE: return "The device is not in a valid state to perform this request.";
    case STATUS_IO_DEVICE_ERROR: return "The I/O device reported an I/O error.";
    case STATUS_INVALID_BUFFER_SIZE: return "The size of the buffer is invalid for the specified operation.";
    case STATUS_NOT_FOUND: return "The object was not found.";
    case STATUS_SECTION_TOO_BIG: return "The specified section is too big to map the file.";
    case STATUS_NAME_TOO_LONG: return "The name is too long.";
    case STATUS_INVALID_PARAMETER_MIX: return "An invalid combination of parameters was specified.";
    case STATUS_NOT_CAPABLE: return "The request is not supported by the file system.";
    // Written as a raw number rather than a named status; its text matches the one Win32ErrorText
    // gives ERROR_IMPLEMENTATION_LIMIT apart from the closing period.
    case NtStatus(0xC000042B): return "The requested operation could not be completed due to a file system limitation.";
    // Any other status gives an empty string, which the tests check with 0x12345.
    default: return "";
  }
}
