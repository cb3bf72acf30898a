// The system's message texts for the Win32 error codes this system meets.
#include "platform/user/win32.h"

// Maps a Win32 error code to its message text as a string literal, so the pointer stays valid for
// the whole run and must not be freed; the text carries no trailing line break and nothing is
// formatted.
const char* Win32ErrorText(DWORD error) {
  switch (error) {
    // Success has a text too, so a caller may format any result code, not only failures.
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    // This and ERROR_OUTOFMEMORY are distinct codes whose texts differ only at the end, process
    // this command against complete this operation.
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    // Write protection, device not ready, unrecognized volume, invalid file, not supported and
    // missing privilege share their wording with NtStatusText's matching statuses, while the two
    // invalid-user-buffer texts differ.
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_BAD_COMMAND: return "The device does not recognize the command.";
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    // ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS below are separate codes with different texts, so
    // the code a caller picks decides the message shown.
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_ALREADY_ASSIGNED: return "The local device name is already in use.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    // ERROR_MORE_DATA and ERROR_NO_MORE_ITEMS differ by one word in their texts, so which of the
    // two is passed matters.
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_DELETE_PENDING: return "The file cannot be opened because it is in the process of being deleted.";
    case ERROR_MR_MID_NOT_FOUND:
      // The %1 and %2 insert markers come back unfilled, since this function takes nothing to
      // insert; a caller showing the text must replace them itself.
      return "The system cannot find message text for message number 0x%1 in the message file for %2.";
    case ERROR_NOT_CAPABLE: return "The file system does not support the requested operation.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    // A pending overlapped operation is not a failure but still has a text here.
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_INVALID_FLAGS: return "Invalid flags.";
    case ERROR_UNRECOGNIZED_VOLUME: return "The volume does not contain a recognized file system.";
    case ERROR_FILE_INVALID: return "The volume for a file has been externally altered so that the opened file is no longer valid.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_TOO_MANY_LINKS: return "An attempt was made to create more links on a file than the file system supports.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_IMPLEMENTATION_LIMIT: return "The requested operation could not be completed due to a file system limitation";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case ERROR_WRONG_PASSWORD: return "Unable to update the password. The value provided as the current password is incorrect.";
    case ERROR_FILE_CORRUPT: return "The file or directory is corrupted and unreadable.";
    case ERROR_DISK_CORRUPT: return "The disk structure is corrupted and unreadable.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_INVALID_USER_BUFFER: return "The supplied user buffer is not valid for the requested operation.";
    case ERROR_DEVICE_IN_USE: return "The device is in use by an active process and cannot be disconnected.";
    case ERROR_OBJECT_NOT_FOUND: return "The object identifier does not represent a valid object.";
    case ERROR_INVALID_STATE: return "The group or resource is not in the correct state to perform the requested operation.";
    // Codes not listed give an empty string rather than null, so the result can always be printed
    // and an unknown code shows as an empty text.
    default: return "";
  }
}
