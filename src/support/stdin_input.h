#pragma once

#include <cstddef>

// Reading the process's standard input, one implementation per platform
// (stdin_input_posix.cpp, stdin_input_win32.cpp).
namespace zentavo::support {

// Reads some bytes of standard input as they arrive (a console line, a pipe's chunk) into
// buffer; the count, 0 at the end of input, -1 on failure. An interrupted read is retried.
long readStdin(char* buffer, std::size_t size);

}  // namespace zentavo::support
