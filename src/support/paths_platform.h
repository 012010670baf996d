#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

// The file-system calls the path walk and the file reads need, one implementation per platform
// (paths_posix.cpp, paths_win32.cpp). Error texts read "<operation> <path>: <reason>".
namespace zentavo::support::platform {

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

// An open file: a POSIX descriptor or a Windows HANDLE, held as an integer; kNoFile is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Which file a name led to (device and inode; volume serial number and file index), so that a
// name opened again can be checked to still lead to the same file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct OpenRegularFile {
  FileHandle handle = kNoFile;
  std::uint64_t size = 0;  // as reported when opened
  FileIdentity identity;
};

// Opens path for reading. Only a regular file is kept open (a link is followed to one):
// anything else is refused with "not a regular file" without waiting (a FIFO without a
// writer, a device). Errors read "open <path>: <reason>" or "stat <path>: <reason>".
Result<OpenRegularFile> openRegularFile(const std::string& path);

// Reads at most n (> 0) bytes from the file's current position: how many, 0 at its end, or
// "read <path>: <reason>".
Result<std::size_t> readSome(FileHandle file, const std::string& path, char* buffer, std::size_t n);

void closeFile(FileHandle file);

}  // namespace zentavo::support::platform
