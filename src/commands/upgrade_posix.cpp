#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "commands/upgrade_steps.h"
#include "support/quote.h"

namespace zentavo::commands {

namespace {

// "what: reason" for err, the errno that the caller saved before building what.
Error systemError(int err, std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Unpredictable, so that a name cannot be claimed in advance; O_EXCL still guards the open.
std::string randomTag() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    unsigned long long mix = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ULL ^
                             static_cast<unsigned long long>(std::time(nullptr));
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (unsigned char b : bytes) {
    tag.push_back(kHex[b >> 4]);
    tag.push_back(kHex[b & 0x0f]);
  }
  return tag;
}

// The new file until it has been renamed into place: closed and removed on every way out.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create(const std::string& target) {
    std::string folder = folderOf(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string candidate = folder + "/." + baseOf(target) + ".new-" + randomTag();
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (fd_ >= 0) {
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) break;
    }
    int err = errno;
    return systemError(err, "create temporary file in " + quote(folder));
  }

  Status write(std::string_view data) {
    // The umask must not take the execute bits away from the new executable.
    if (::fchmod(fd_, 0755) != 0) return failed("chmod");
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed("write");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd_) != 0) return failed("sync");
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failed("close");
    return {};
  }

  Status renameOver(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      int err = errno;
      return systemError(err, "rename " + quote(path_) + " to " + quote(target));
    }
    path_.clear();
    return {};
  }

 private:
  Error failed(std::string_view what) const {
    int err = errno;
    return systemError(err, std::string(what) + " " + quote(path_));
  }

  int fd_ = -1;
  std::string path_;
};

Result<std::string> executablePath() {
#if defined(__linux__)
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return systemError(errno, "readlink /proc/self/exe");
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // A running file that was deleted or moved away reads as a name that is no longer it
  // ("... (deleted)"); writing there would install nothing the user runs.
  struct stat running {};
  struct stat named {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    return Error("the running executable is no longer at " + quote(path));
  }
  return path;
#else
  return Error("not supported on this system");
#endif
}

}  // namespace

Status replaceFileAtomically(const std::string& path, std::string_view data) {
  TempFile temp;
  if (Status s = temp.create(path); !s) return s;
  if (Status s = temp.write(data); !s) return s;
  if (Status s = temp.renameOver(path); !s) return s;
  // Makes the rename itself durable. The new file is already in place and in use, so a
  // folder that cannot be synced (some file systems refuse) does not undo the upgrade.
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status replaceCurrentExecutable(std::string_view data) {
  Result<std::string> path = executablePath();
  if (!path) return Error::wrap("unable to determine executable path", path.error());
  return replaceFileAtomically(*path, data);
}

}  // namespace zentavo::commands
