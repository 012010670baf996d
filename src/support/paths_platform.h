#pragma once

#include <string>
#include <vector>

#include "support/error.h"

// The file-system calls the path walk needs, one implementation per platform
// (paths_posix.cpp, paths_win32.cpp). Error texts read "<operation> <path>: <reason>".
namespace zentavo::support::paths_platform {

// Whether path is a directory, following symbolic links.
Result<bool> statIsDirectory(const std::string& path);

// Whether path itself is a directory; a link to one is not.
Result<bool> lstatIsDirectory(const std::string& path);

// The names in a directory, without "." and "..", in no particular order.
Result<std::vector<std::string>> readDirectoryNames(const std::string& path);

}  // namespace zentavo::support::paths_platform
