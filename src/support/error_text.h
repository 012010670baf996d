#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

// The reasons the operating system gives for a failure, in one form for every message that
// ends in one ("<operation> <path>: <reason>"): lower-case, as they read after a colon.
namespace zentavo::support {

// The error "<operation> <object>: <reason>" for an errno value ("stat /tmp/x: no such file or
// directory"); without an object, "<operation>: <reason>". The POSIX files' one builder of OS
// failures. Takes the object as a view, so that a call can pass errno itself: nothing between
// the failing call and this one allocates.
Error systemFailure(std::string_view operation, std::string_view object, int errnum);

// The same for a GetLastError code: the Windows files' one builder of OS failures.
Error windowsFailure(std::string_view operation, std::string_view object, uint32_t code);

// The reason for an errno value, in the C library's words with a lower-case first letter
// ("no such file or directory", "permission denied").
std::string systemErrorText(int errnum);

// The reason for a Windows system error code (a GetLastError value), in the words and the
// lower-case form of the POSIX program's reasons ("no such file or directory", "permission
// denied"). An unknown code reads "system error <code>". Plain, so that every platform's tests
// cover it.
std::string windowsErrorText(uint32_t code);

}  // namespace zentavo::support
