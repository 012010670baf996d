#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "commands/upgrade_platform.h"
#include "support/ascii.h"
#include "support/error_text.h"
#include "support/paths.h"
#include "support/quote.h"
#include "support/random_bytes.h"

namespace zentavo::commands::platform {

namespace {

constexpr std::string_view kNewInfix = ".new-";
constexpr size_t kTagLength = 16;

using support::systemFailure;

// Unpredictable, so that a name cannot be claimed in advance; O_EXCL still guards the open.
// Without the system's random source there is no such name, so its failure is returned.
Result<std::string> randomTag() {
  unsigned char bytes[kTagLength / 2];
  if (Status st = support::fillRandom(bytes, sizeof bytes); !st) return st.error();
  return support::hexText(bytes, sizeof bytes);
}

// True for ".<base>.new-<16 lower-case hex>", the names NewFile gives.
bool isNewFileName(std::string_view name, const std::string& base) {
  std::string prefix = "." + base + std::string(kNewInfix);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTagLength) return false;
  for (char c : name.substr(prefix.size())) {
    if (!support::isLowerHexDigit(c)) return false;
  }
  return true;
}

// What the signal handler needs, prepared before it can run: it only reads these.
char gNewFilePath[4096];
volatile sig_atomic_t gNewFileArmed = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeNewFileAndDie(int sig) {
  if (gNewFileArmed) ::unlink(gNewFilePath);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered once the handler returns, with the default action: the end
}

// While armed, the signals that end a process from the terminal or a supervisor remove the
// new file first. A signal the process was started ignoring stays ignored.
class SignalGuard {
 public:
  SignalGuard() = default;
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() { disarm(); }

  bool arm(const std::string& path) {
    if (path.size() >= sizeof gNewFilePath) return false;
    std::memcpy(gNewFilePath, path.c_str(), path.size() + 1);
    // The handler must never see the flag before the whole path.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gNewFileArmed = 1;
    struct sigaction action {};
    action.sa_handler = removeNewFileAndDie;
    ::sigemptyset(&action.sa_mask);
    for (int sig : kCleanupSignals) ::sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      installed_[i] = false;
      if (::sigaction(kCleanupSignals[i], nullptr, &previous_[i]) != 0) continue;
      if (previous_[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kCleanupSignals[i], &action, nullptr) == 0;
    }
    armed_ = true;
    return true;
  }

  void disarm() {
    if (!armed_) return;
    gNewFileArmed = 0;
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      if (installed_[i]) ::sigaction(kCleanupSignals[i], &previous_[i], nullptr);
    }
    armed_ = false;
  }

 private:
  bool armed_ = false;
  bool installed_[std::size(kCleanupSignals)] = {};
  struct sigaction previous_[std::size(kCleanupSignals)] {};
};

// The new file until it has been renamed into place: removed on every way out. Its writer
// holds a lock on it until then, so that another upgrade's sweep leaves it alone.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    guard_.disarm();
    if (fd_ >= 0) ::close(fd_);
  }

  Status create(const std::string& target) {
    std::string folder = support::folderNamePosix(target);
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
      Result<std::string> tag = randomTag();
      if (!tag) return tag.error();
      std::string candidate =
          folder + "/." + support::baseNamePosix(target) + std::string(kNewInfix) + *tag;
      // Armed before the file exists, so that no moment has the file without its clean-up.
      if (!guard_.arm(candidate)) return Error("path too long: " + support::quote(candidate));
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        path_ = std::move(candidate);
        ::flock(fd_, LOCK_EX | LOCK_NB);
        return {};
      }
      err = errno;
      guard_.disarm();
    }
    return systemFailure("create temporary file in", support::quote(folder), err);
  }

  Status write(std::string_view data, mode_t mode) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed("write");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Set explicitly: the umask applies to open's mode and must not change the result.
    if (::fchmod(fd_, mode) != 0) return failed("chmod");
    if (::fsync(fd_) != 0) return failed("sync");
    return {};
  }

  Status renameOver(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      int err = errno;
      return systemFailure("rename", support::quote(path_) + " to " + support::quote(target), err);
    }
    path_.clear();
    return {};
  }

 private:
  Error failed(std::string_view what) const {
    int err = errno;
    return systemFailure(what, support::quote(path_), err);
  }

  SignalGuard guard_;
  int fd_ = -1;
  std::string path_;
};

Result<std::string> executablePath() {
#if defined(__linux__)
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return systemFailure("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // A running file that was deleted or moved away reads as a name that is no longer it
  // ("... (deleted)"); writing there would install nothing the user runs.
  // The running file is asked through an opened /proc/self/exe: under qemu-user (an arm64
  // build on another machine) only opening it reaches the program, stat reaches the emulator.
  // An execute-only file cannot be opened; stat stands in there.
  struct stat running {};
  struct stat named {};
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  bool known = self >= 0 ? ::fstat(self, &running) == 0 : ::stat("/proc/self/exe", &running) == 0;
  if (self >= 0) ::close(self);
  if (!known || ::stat(path.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
      running.st_ino != named.st_ino) {
    return Error("the running executable is no longer at " + support::quote(path));
  }
  return path;
#else
  return Error("not supported on this system");
#endif
}

}  // namespace

Result<std::string> installTarget() {
  Result<std::string> path = executablePath();
  if (!path) return Error::wrap("unable to determine executable path", path.error());
  return path;
}

// Left by a kill that no handler sees, or a power cut. A file still being written is locked
// by its writer and stays.
void removeStaleNewFiles(const std::string& target) {
  DIR* dir = ::opendir(support::folderNamePosix(target).c_str());
  if (dir == nullptr) return;
  std::string base = support::baseNamePosix(target);
  while (dirent* entry = ::readdir(dir)) {
    if (!isNewFileName(entry->d_name, base)) continue;
    // Only regular files are opened: opening a device or a FIFO can have effects of its own.
    struct stat named {};
    if (::fstatat(::dirfd(dir), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode)) {
      continue;
    }
    int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

Status replaceFileAtomically(const std::string& path, std::string_view data) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) {
    int err = errno;
    return systemFailure("stat", support::quote(path), err);
  }
  // The permission bits carry over; set-user-ID and set-group-ID do not go to new content.
  mode_t mode = old.st_mode & 0777;
  NewFile file;
  if (Status s = file.create(path); !s) return s;
  if (Status s = file.write(data, mode); !s) return s;
  if (Status s = file.renameOver(path); !s) return s;
  // Makes the rename itself durable. The new file is already in place and in use, so a
  // folder that cannot be synced (some file systems refuse) does not undo the upgrade.
  int dir = ::open(support::folderNamePosix(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace zentavo::commands::platform
