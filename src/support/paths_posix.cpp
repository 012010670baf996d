#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/paths.h"
#include "support/paths_platform.h"

namespace zentavo::support {
namespace {

Error osError(std::string_view operation, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  // "Permission denied" reads better after a colon as "permission denied".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error(std::string(operation) + " " + path + ": " + reason);
}

// The first read of a file that reports no size.
constexpr size_t kUnknownSizeChunk = 64u << 10;

bool tryResize(std::string& content, size_t size) noexcept {
  try {
    content.resize(size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Closes a file descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace paths_platform {

Result<bool> statIsDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  return S_ISDIR(st.st_mode);
}

Result<bool> lstatIsDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  return S_ISDIR(st.st_mode);
}

Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return osError("open", path, errno);
  // Each entry's kind is left to lstatIsDirectory, asked by the walk in its own order.
  std::vector<DirectoryEntry> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return osError("readdirent", path, err);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.push_back({std::string(name), std::nullopt});
  }
}

}  // namespace paths_platform

Result<std::string> readFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer before it is refused.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return osError("open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return osError("stat", path, errno);
  // Devices, FIFOs and sockets may never end (/dev/zero) or never answer.
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");

  // The size when opened bounds the read: the bytes are held exactly once, and a file that
  // grows while it is read cannot make the run read without end. A size of 0 may not be the
  // truth (/proc files, some network file systems): such a file is read to its end.
  const auto size = static_cast<size_t>(st.st_size);
  const bool toTheEnd = size == 0;
  std::string content;
  if (!tryResize(content, size)) return Error("read " + path + ": out of memory");
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (!toTheEnd) break;
      if (!tryResize(content, std::max(used * 2, kUnknownSizeChunk))) {
        return Error("read " + path + ": out of memory");
      }
    }
    ssize_t got = ::read(file.fd, content.data() + used, content.size() - used);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return osError("read", path, errno);
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  content.resize(used);
  return content;
}

std::string baseName(std::string_view path) { return baseNamePosix(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPathPosix(joined);
}

}  // namespace zentavo::support
