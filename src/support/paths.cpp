/*
 * Expands the paths a run is given into a flat file list, reads each listed file in pieces, and
 * does the lexical path work both need. expandPaths checks each argument with links followed, then
 * hands directories to a recursive walk that does not follow them and builds child names with
 * joinPath. An opened file owns one handle and moves from reading to either ended or failed; both
 * states are final and close the handle. System calls go through the platform functions, while the
 * path rules take the platform as a flag, so both variants run anywhere.
 */
#include "support/paths.h"

#include <algorithm>
#include <string>
#include <utility>

#include "support/ascii.h"
#include "support/paths_platform.h"

namespace zentavo::support {

OpenedFile::OpenedFile(std::string path, platform::OpenRegularFile opened)
    : path_(std::move(path)),
      handle_(opened.handle),
      size_(opened.size),
      identity_(opened.identity) {}

// The source is left with kNoFile, so its destructor closes nothing and the handle keeps exactly
// one owner.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, platform::kNoFile)),
      size_(other.size_),
      identity_(other.identity_),
      done_(other.done_),
      ended_(other.ended_),
      failure_(std::move(other.failure_)) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far must be closed before it is overwritten, or it would leak; the self
    // check keeps an object from closing its own file here.
    closeHandle();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, platform::kNoFile);
    size_ = other.size_;
    identity_ = other.identity_;
    done_ = other.done_;
    ended_ = other.ended_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

OpenedFile::~OpenedFile() { closeHandle(); }

// Can be called repeatedly: the member is reset to kNoFile as the handle is closed, so a later
// call or the destructor does nothing.
void OpenedFile::closeHandle() {
  if (handle_ == platform::kNoFile) return;
  platform::closeFile(std::exchange(handle_, platform::kNoFile));
}

void OpenedFile::setAside() {
  // A reopened file starts at position 0, so closing after a partial read would deliver the first
  // bytes again while done_ counted on. In that case the call does nothing.
  if (done_ == 0 && !ended_ && !failure_) closeHandle();
}

Status OpenedFile::reopen() {
  auto opened = platform::openRegularFile(path_);
  if (!opened) return opened.error();
  if (!(opened->identity == identity_)) {
    // handle_ does not own the new handle yet, so it has to be closed here.
    platform::closeFile(opened->handle);
    return Error("read " + path_ + ": the file was replaced after it was opened");
  }
  // The size stays the one it had when first opened.
  handle_ = opened->handle;
  return {};
}

Result<std::size_t> OpenedFile::fail(Error error) {
  closeHandle();
  failure_ = std::move(error);
  return *failure_;
}

Result<std::size_t> OpenedFile::read(char* buffer, std::size_t n) {
  if (failure_) return *failure_;
  if (ended_) return std::size_t{0};
  if (handle_ == platform::kNoFile) {
    if (Status s = reopen(); !s) return fail(s.error());
  }
  const bool toTheEnd = size_ == 0;
  // Clips the request to what is left: with size 10, 8 bytes done and n = 4, it asks for 2. The
  // difference cannot be 0 here, because reaching size_ sets ended_, so a result of 0 below means
  // the file was cut.
  if (!toTheEnd) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - done_));
  Result<std::size_t> got = platform::readSome(handle_, path_, buffer, n);
  if (!got) return fail(got.error());
  done_ += *got;
  if (*got == 0 && !toTheEnd) {
    return fail(Error("read " + path_ + ": the file ended after " + std::to_string(done_) +
                      " of the " + std::to_string(size_) + " bytes it had when opened"));
  }
  // For a file of size 0, done_ equals size_ only when the very first read returns nothing, so one
  // with content goes on until a read gives 0.
  if (*got == 0 || done_ == size_) {
    // All of it: the descriptor is not needed any more.
    ended_ = true;
    closeHandle();
  }
  return got;
}

Result<OpenedFile> openFile(const std::string& path) {
  auto opened = platform::openRegularFile(path);
  if (!opened) return opened.error();
  return OpenedFile(path, *opened);
}

namespace {

bool isSeparator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

std::string cleanPath(std::string_view original, bool windows) {
  const char sep = windows ? '\\' : '/';
  auto isSep = [windows](char c) { return isSeparator(c, windows); };
  auto fromSlash = [windows](std::string s) {
    if (windows) std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  };

  size_t volumeLength = windows ? windowsVolumeNameLength(original) : 0;
  std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    // A share name alone stays as it is; "C:" becomes "C:.".
    if (volumeLength > 1 && isSep(original[0]) && isSep(original[1])) {
      return fromSlash(std::string(original));
    }
    return std::string(original) + ".";
  }

  const bool rooted = isSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads path; dotdot is where out may no longer be backed up over by "..".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sep;
    // The root separator lies below dotdot, so ".." can never remove it: "/../a" becomes "/a".
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      // Drops the last element with the separator before it. "a/b/../../../c" shrinks from "a/b"
      // to "a" to empty; the third ".." has nothing to remove and is kept, and dotdot moves behind
      // it, giving "../c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted result of length 1 already ends in its separator, so none is added before the
      // first element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !isSep(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return fromSlash(std::string(original.substr(0, volumeLength)) + out);
}

std::string baseOf(std::string_view path, bool windows) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back(), windows)) path.remove_suffix(1);
  // Trailing separators go first, so "C:\" shrinks to "C:", then to nothing, and yields the
  // separator alone.
  if (windows) path.remove_prefix(windowsVolumeNameLength(path));
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], windows)) --i;
  path.remove_prefix(i);
  if (path.empty()) return windows ? "\\" : "/";
  return std::string(path);
}

// Appends every non-directory entry below dir, depth first in byte order of names.
Status walkDirectory(const std::string& dir, std::vector<std::string>& out) {
  auto entries = platform::readDirectory(dir);
  if (!entries.ok()) return entries.error();
  // std::string compares as unsigned bytes, so "A" < "a" < "b".
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // The order holds per directory, not for whole paths: directory "a" sorts before "a.txt", so
  // "a/x" is listed before "a.txt".
  for (const platform::DirectoryEntry& entry : *entries) {
    std::string child = joinPath(dir, entry.name);
    Result<bool> isDir = entry.isDirectory ? Result<bool>(*entry.isDirectory)
                                           : platform::lstatIsDirectory(child);
    if (!isDir.ok()) return isDir.error();
    if (*isDir) {
      if (Status s = walkDirectory(child, out); !s.ok()) return s;
    } else {
      out.push_back(std::move(child));
    }
  }
  return {};
}

// The walk looks at root itself without following links: a link to a directory named on the
// command line is appended as one entry.
Status walk(const std::string& root, std::vector<std::string>& out) {
  auto isDir = platform::lstatIsDirectory(root);
  if (!isDir.ok()) return isDir.error();
  if (!*isDir) {
    out.push_back(root);
    return {};
  }
  return walkDirectory(root, out);
}

}  // namespace

Result<std::vector<std::string>> expandPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    // Why the status failed is dropped on purpose: an inaccessible path reads as a missing one.
    auto isDir = platform::statIsDirectory(path);
    if (!isDir.ok()) return Error("path not found: " + path);
    if (!*isDir) {
      files.push_back(path);
      continue;
    }
    if (Status s = walk(path, files); !s.ok()) {
      return Error::wrap("failed to read directory " + path, s.error());
    }
  }
  return files;
}

std::string baseNamePosix(std::string_view path) { return baseOf(path, false); }
std::string baseNameWindows(std::string_view path) { return baseOf(path, true); }
std::string folderNamePosix(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}
std::string cleanPathPosix(std::string_view path) { return cleanPath(path, false); }
std::string cleanPathWindows(std::string_view path) { return cleanPath(path, true); }

// The link test comes first because a junction can carry the directory bit too and would otherwise
// be walked into.
WindowsEntryKind windowsEntryKind(uint32_t attributes, uint32_t reparseTag) {
  if ((attributes & kWindowsAttributeReparsePoint) != 0 &&
      (reparseTag == kWindowsReparseTagSymlink || reparseTag == kWindowsReparseTagMountPoint)) {
    return WindowsEntryKind::kLink;
  }
  return (attributes & kWindowsAttributeDirectory) != 0 ? WindowsEntryKind::kDirectory
                                                        : WindowsEntryKind::kFile;
}

size_t windowsVolumeNameLength(std::string_view path) {
  auto isSep = [](char c) { return isSeparator(c, true); };
  const size_t n = path.size();
  if (n < 2) return 0;
  if (path[1] == ':' && isAsciiLetter(path[0])) return 2;
  // A share: two separators, a host, one separator, a share name up to the next separator.
  if (n >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '.') {
    // Stopping at n - 1 keeps path[i] valid after the step past the separator. In "\\host\share\x"
    // the separator is at 6, the share runs from 7 to 11, and 12 is returned; "\\host\" has no
    // share and gives 0.
    for (size_t i = 3; i < n - 1; ++i) {
      if (!isSep(path[i])) continue;
      ++i;
      if (isSep(path[i]) || path[i] == '.') return 0;
      while (i < n && !isSep(path[i])) ++i;
      return i;
    }
  }
  return 0;
}

}  // namespace zentavo::support
