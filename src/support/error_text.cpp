/*
 * Builds the messages for failed operating system calls. The two failure functions differ only in
 * how they turn a code into a reason: one asks the C library about an errno value, the other looks
 * a Windows code up in a fixed table. Both then pass the reason to one shared helper, so the
 * layout of operation, object and reason is the same on either path. The code comes in as an
 * argument and is never read from the system here.
 */
#include "support/error_text.h"

#include <cstring>

#include "support/ascii.h"

namespace zentavo::support {
namespace {

// An empty object drops its separating blank as well: "stat", "/tmp/x" and "permission denied"
// give "stat /tmp/x: permission denied", while no object gives "stat: permission denied". The
// error has the default kind, kFailure; a caller that needs another can derive it with withKind.
Error osFailure(std::string_view operation, std::string_view object, const std::string& reason) {
  std::string message(operation);
  if (!object.empty()) message.append(" ").append(object);
  return Error(message.append(": ").append(reason));
}

}  // namespace

Error systemFailure(std::string_view operation, std::string_view object, int errnum) {
  return osFailure(operation, object, systemErrorText(errnum));
}

Error windowsFailure(std::string_view operation, std::string_view object, uint32_t code) {
  return osFailure(operation, object, windowsErrorText(code));
}

// Copies strerror's text at once, because a later call may overwrite the C library's buffer and
// because the first letter is changed below.
std::string systemErrorText(int errnum) {
  std::string reason = std::strerror(errnum);
  // "Permission denied" reads better after a colon as "permission denied".
  if (!reason.empty()) reason[0] = asciiToLower(reason[0]);
  return reason;
}

std::string windowsErrorText(uint32_t code) {
  struct Text {
    uint32_t code;
    const char* text;
  };
  // GetLastError values (winerror.h); the texts follow the POSIX program's where one fits.
  static constexpr Text kTexts[] = {
      {2, "no such file or directory"},                // ERROR_FILE_NOT_FOUND
      {3, "no such file or directory"},                // ERROR_PATH_NOT_FOUND
      {4, "too many open files"},                      // ERROR_TOO_MANY_OPEN_FILES
      {5, "permission denied"},                        // ERROR_ACCESS_DENIED
      {6, "bad file descriptor"},                      // ERROR_INVALID_HANDLE
      {8, "out of memory"},                            // ERROR_NOT_ENOUGH_MEMORY
      {14, "out of memory"},                           // ERROR_OUTOFMEMORY
      {15, "no such device"},                          // ERROR_INVALID_DRIVE
      {21, "the device is not ready"},                 // ERROR_NOT_READY
      {23, "input/output error"},                      // ERROR_CRC
      {25, "input/output error"},                      // ERROR_SEEK
      {29, "input/output error"},                      // ERROR_WRITE_FAULT
      {30, "input/output error"},                      // ERROR_READ_FAULT
      {31, "input/output error"},                      // ERROR_GEN_FAILURE
      {32, "the file is in use by another program"},   // ERROR_SHARING_VIOLATION
      {33, "part of the file is locked by another program"},  // ERROR_LOCK_VIOLATION
      {38, "unexpected end of file"},                  // ERROR_HANDLE_EOF
      {39, "no space left on device"},                 // ERROR_HANDLE_DISK_FULL
      {51, "the network path is not available"},       // ERROR_REM_NOT_LIST
      {53, "the network path was not found"},          // ERROR_BAD_NETPATH
      {59, "network error"},                           // ERROR_UNEXP_NET_ERR
      {64, "the network name is no longer available"}, // ERROR_NETNAME_DELETED
      {65, "permission denied"},                       // ERROR_NETWORK_ACCESS_DENIED
      {67, "the network name was not found"},          // ERROR_BAD_NET_NAME
      {87, "invalid argument"},                        // ERROR_INVALID_PARAMETER
      {112, "no space left on device"},                // ERROR_DISK_FULL
      {123, "invalid file name"},                      // ERROR_INVALID_NAME
      {161, "no such file or directory"},              // ERROR_BAD_PATHNAME
      {206, "file name too long"},                     // ERROR_FILENAME_EXCED_RANGE
      {267, "not a directory"},                        // ERROR_DIRECTORY
      {1005, "the volume has no recognized file system"},  // ERROR_UNRECOGNIZED_VOLUME
      {1117, "input/output error"},                    // ERROR_IO_DEVICE
      {1920, "the file cannot be accessed by the system"},  // ERROR_CANT_ACCESS_FILE
      {1921, "too many levels of symbolic links"},     // ERROR_CANT_RESOLVE_FILENAME
      {225, "the file contains a virus or unwanted software"},  // ERROR_VIRUS_INFECTED
      {4390, "not a reparse point"},                   // ERROR_NOT_A_REPARSE_POINT
  };
  // The codes in the table are distinct, so the order of its rows does not affect the result; a
  // new row must not repeat a code, or the later one would never be reached.
  for (const Text& t : kTexts) {
    if (t.code == code) return t.text;
  }
  // The number is kept for codes without a row, so 9999 reads "system error 9999" and can still be
  // looked up.
  return "system error " + std::to_string(code);
}

}  // namespace zentavo::support
