#pragma once

#include <optional>
#include <cstddef>
#include <functional>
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

// The bytes of a file opened for reading, shared by both platforms' readFile: `size` bytes, the
// size it had when opened (a file that grows meanwhile cannot make the run read without end),
// or, when that is 0, everything to its end (pseudo-files and some network file systems report
// 0 but have content). readSome reads at most n bytes into buffer and returns how many, 0 at
// the end, or its failure as the message to give.
using ReadSome = std::function<Result<std::size_t>(char* buffer, std::size_t n)>;
Result<std::string> readOpenedFile(const std::string& path, std::size_t size, const ReadSome& readSome);

}  // namespace zentavo::support::paths_platform
