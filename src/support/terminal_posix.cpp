#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "support/error_text.h"
#include "support/terminal.h"
#include "support/terminal_platform.h"

namespace zentavo::support::platform {

using term::WriteResult;

namespace {

thread_local int tLastWriteErrno = 0;

// A closed standard descriptor would be taken by the next file or socket the process opens,
// and output or input would silently go there instead.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Waits until fd can take more bytes. A stream another program left non-blocking (an editor's
// terminal, a Node parent's pipe) answers EAGAIN when full; its flags are shared with that
// program, so they are not changed: the write waits here instead.
void waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool initializeStreams() {
  openClosedStandardStreams();
  // A reader that goes away (`zentavo run x.cu | head`) must not kill the client; the failed
  // write is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  return term::decideColour(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1);
}

WriteResult writeStream(int stream, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = a.empty() ? 1 : 0;
  int count = b.empty() ? 1 : 2;
  while (first < count) {
    ssize_t n = writev(stream, iov + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(stream);
        continue;
      }
      tLastWriteErrno = errno;
      return errno == EPIPE ? WriteResult::kClosedPipe : WriteResult::kFailed;
    }
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return WriteResult::kWritten;
}

std::string lastWriteFailure() { return systemErrorText(tLastWriteErrno); }

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace zentavo::support::platform
