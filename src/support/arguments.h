#pragma once

#include <string>
#include <vector>

namespace zentavo::support {

// The command-line arguments after the program's name, as UTF-8. On Windows they are taken
// from the wide command line, so names outside the ANSI code page arrive intact.
std::vector<std::string> commandArguments(int argc, char** argv);

}  // namespace zentavo::support
