#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

// Turning named files and directories into the list of files a run sends, and reading them.
namespace zentavo::support {

// For each argument in order: "path not found: <arg>" when its status (following links) cannot
// be had; a directory is walked depth first in byte order of entry names without following
// links, appending every entry that is not a directory ("failed to read directory <arg>: <cause>"
// on the first failure); anything else is appended exactly as typed. Nothing is filtered or
// de-duplicated.
Result<std::vector<std::string>> expandPaths(const std::vector<std::string>& paths);

// The whole file as it was when opened, bytes unchanged, read once into one buffer. Only
// regular files are read (a link is followed to one): anything else fails with "not a
// regular file" without waiting. Other errors read "open <path>: <reason>" or
// "read <path>: <reason>" (also when the file does not fit in memory).
Result<std::string> readFile(const std::string& path);

// The last element of path by this platform's rules.
std::string baseName(std::string_view path);

// The last element of path: trailing separators stripped, "." for "", the separator alone for a
// path of separators only. POSIX: only "/" separates. Windows: "/" and "\" separate and a
// leading volume name ("C:", "\\host\share") is not an element.
std::string baseNamePosix(std::string_view path);
std::string baseNameWindows(std::string_view path);

// The folder that holds the last element of a POSIX path without trailing separators: what
// comes before the last "/", "/" for an element right under the root, "." when there is no "/".
std::string folderNamePosix(std::string_view path);

// The shortest lexically equal path: repeated separators merged, "." elements removed, ".."
// resolved against the element before it (and dropped at the root). "" becomes ".". The
// Windows form keeps the volume name and writes "\" as separator.
std::string cleanPathPosix(std::string_view path);
std::string cleanPathWindows(std::string_view path);

// dir and name joined by this platform's separator, then cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// Length of the leading volume name of a Windows path: 2 for "C:", the length of "\\host\share"
// for a share, else 0.
size_t windowsVolumeNameLength(std::string_view path);

// What a Windows directory entry is, from its own attributes and reparse tag (as
// FindFirstFileW/FindNextFileW report them, the tag in dwReserved0): a symbolic link
// (IO_REPARSE_TAG_SYMLINK) or a junction (IO_REPARSE_TAG_MOUNT_POINT) is a link, whatever its
// directory bit; any other reparse point (cloud-file placeholders, deduplicated files, ...) is
// what its directory bit says. The walk never follows a link. Plain so that every platform's
// tests cover it.
enum class WindowsEntryKind { File, Directory, Link };
WindowsEntryKind windowsEntryKind(uint32_t attributes, uint32_t reparseTag);

// The documented values windowsEntryKind reads.
inline constexpr uint32_t kWindowsAttributeDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
inline constexpr uint32_t kWindowsAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr uint32_t kWindowsReparseTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
inline constexpr uint32_t kWindowsReparseTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

// The reason for a Windows system error code (a GetLastError value), in the words and the
// lower-case form of the POSIX program's reasons ("no such file or directory", "permission
// denied"), for "open <path>: <reason>". An unknown code reads "system error <code>".
std::string windowsErrorText(uint32_t code);

}  // namespace zentavo::support
