#pragma once

#include <cstdint>
#include <string>

// The reasons the operating system gives for a failure, in one form for every message that
// ends in one ("<operation> <path>: <reason>"): lower-case, as they read after a colon.
namespace zentavo::support {

// The reason for an errno value, in the C library's words with a lower-case first letter
// ("no such file or directory", "permission denied").
std::string systemErrorText(int errnum);

// The reason for a Windows system error code (a GetLastError value), in the words and the
// lower-case form of the POSIX program's reasons ("no such file or directory", "permission
// denied"). An unknown code reads "system error <code>". Plain, so that every platform's tests
// cover it.
std::string windowsErrorText(uint32_t code);

}  // namespace zentavo::support
