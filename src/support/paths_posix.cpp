#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/error_text.h"
#include "support/paths.h"
#include "support/paths_platform.h"

namespace zentavo::support {
namespace {

// Closes a file descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace platform {

Result<bool> statIsDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return systemFailure("stat", path, errno);
  return S_ISDIR(st.st_mode);
}

Result<bool> lstatIsDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return systemFailure("lstat", path, errno);
  return S_ISDIR(st.st_mode);
}

Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return systemFailure("open", path, errno);
  // Each entry's kind is left to lstatIsDirectory, asked by the walk in its own order.
  std::vector<DirectoryEntry> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return systemFailure("readdirent", path, err);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.push_back({std::string(name), std::nullopt});
  }
}

Result<OpenRegularFile> openRegularFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer before it is refused.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return systemFailure("open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return systemFailure("stat", path, errno);
  // Devices, FIFOs and sockets may never end (/dev/zero) or never answer.
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  // Read front to back once: a larger read-ahead helps.
  (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  OpenRegularFile opened;
  opened.size = static_cast<std::uint64_t>(st.st_size);
  opened.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  opened.handle = std::exchange(file.fd, -1);
  return opened;
}

Result<std::size_t> readSome(FileHandle file, const std::string& path, char* buffer,
                             std::size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(file), buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN) return systemFailure("read", path, errno);
  }
}

void closeFile(FileHandle file) { ::close(static_cast<int>(file)); }

}  // namespace platform

std::string baseName(std::string_view path) { return baseNamePosix(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPathPosix(joined);
}

}  // namespace zentavo::support
