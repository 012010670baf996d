#pragma once

#include <string_view>

#include "support/terminal.h"

// The platform half of the terminal layer (terminal_posix.cpp / terminal_win32.cpp).
namespace zentavo::support::term::platform {

// Prepares the standard streams and returns whether colour is on (see decideColour).
bool initializeStreams();

// Writes a then b to the stream (1 = stdout, 2 = stderr) as one write where possible,
// retrying partial writes; stops at the first failure.
WriteResult writeStream(int stream, std::string_view a, std::string_view b);

}  // namespace zentavo::support::term::platform
