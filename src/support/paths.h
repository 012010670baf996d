#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/paths_platform.h"

// Turning named files and directories into the list of files a run sends, and reading them.
namespace zentavo::support {

// For each argument in order: "path not found: <arg>" when its status (following links) cannot
// be had; a directory is walked depth first in byte order of entry names without following
// links, appending every entry that is not a directory ("failed to read directory <arg>: <cause>"
// on the first failure); anything else is appended exactly as typed. Nothing is filtered or
// de-duplicated.
Result<std::vector<std::string>> expandPaths(const std::vector<std::string>& paths);

// A file of a submission: opened and checked before anything is sent, then read in pieces
// while its content is sent, so that no file is ever held whole. Only the bytes it had when
// opened are read (a file that grows meanwhile cannot make a run read without end); a file
// that reported size 0 is read to its end instead (pseudo-files and some network file systems
// report 0 but have content). A file that ends before the size it had when opened fails the
// read: its content was cut, and a cut file must never pass for the whole one. Move-only; the
// file is closed when its content has been read, on a failure, and on destruction.
class OpenedFile {
 public:
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // The path as it was given to openFile.
  const std::string& path() const { return path_; }

  // The next bytes of the content, at most n (> 0): how many, 0 once it has all been read, or
  // the failure: "read <path>: <reason>", "read <path>: the file ended after N of the M
  // bytes it had when opened", or one of a file set aside (below). After a failure every read
  // fails the same way.
  Result<std::size_t> read(char* buffer, std::size_t n);

  // Closes the file until its first read, which opens the path again: so a run of thousands of
  // files holds only a bounded number open. Call it before the first read only. That read
  // fails as openFile would, or with "read <path>: the file was replaced after it was opened"
  // when the path now leads to another file.
  void setAside();

 private:
  friend Result<OpenedFile> openFile(const std::string& path);
  OpenedFile(std::string path, platform::OpenRegularFile opened);
  Status reopen();
  Result<std::size_t> fail(Error error);
  void closeHandle();

  std::string path_;
  platform::FileHandle handle_;
  std::uint64_t size_;  // when opened; 0: read to the end
  platform::FileIdentity identity_;
  std::uint64_t done_ = 0;  // bytes read so far
  bool ended_ = false;
  std::optional<Error> failure_;
};

// Opens path and checks it: only regular files are opened (a link is followed to one), and
// anything else fails with "not a regular file" without waiting. Other errors read
// "open <path>: <reason>" or "stat <path>: <reason>". Nothing is read yet.
Result<OpenedFile> openFile(const std::string& path);

// The most files a submission keeps open at once; the ones after them are set aside until
// their turn (OpenedFile::setAside), well within the usual limit of 1024 descriptors.
inline constexpr std::size_t kFilesHeldOpen = 256;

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
enum class WindowsEntryKind { kFile, kDirectory, kLink };
WindowsEntryKind windowsEntryKind(uint32_t attributes, uint32_t reparseTag);

// The documented values windowsEntryKind reads.
inline constexpr uint32_t kWindowsAttributeDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
inline constexpr uint32_t kWindowsAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr uint32_t kWindowsReparseTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
inline constexpr uint32_t kWindowsReparseTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

}  // namespace zentavo::support
