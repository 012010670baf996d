#pragma once

#include <string>
#include <string_view>

#include "support/terminal.h"

// The platform half of the terminal module (terminal_posix.cpp / terminal_win32.cpp).
namespace zentavo::support::platform {

// Prepares the standard streams and returns whether colour is on (see term::decideColour).
bool initializeStreams();

// Writes a then b to the stream (1 = stdout, 2 = stderr) as one write where possible,
// retrying partial writes; stops at the first failure.
term::WriteResult writeStream(int stream, std::string_view a, std::string_view b);

// Why this thread's last failed writeStream failed, as support/error_text.h words it.
std::string lastWriteFailure();

// Whether standard error is a terminal.
bool stderrIsTerminal();

}  // namespace zentavo::support::platform
