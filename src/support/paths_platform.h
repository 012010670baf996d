#pragma once

#include <optional>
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

// One entry of a directory: its name and, when the listing tells it, whether the entry itself
// (a link to a directory is not one) is a directory; unset means "ask lstatIsDirectory".
struct DirectoryEntry {
  std::string name;
  std::optional<bool> isDirectory;
};

// The entries of a directory, without "." and "..", in no particular order.
Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path);

}  // namespace zentavo::support::paths_platform
