#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/uio.h>
#include <unistd.h>

#include "support/terminal.h"
#include "support/terminal_platform.h"

namespace zentavo::term::platform {

bool initializeStreams() {
  // A reader that goes away (`zentavo run x.cu | head`) must not kill the client; the failed
  // write is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  return decideColour(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1);
}

void writeStream(int stream, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = a.empty() ? 1 : 0;
  int count = b.empty() ? 1 : 2;
  while (first < count) {
    ssize_t n = writev(stream, iov + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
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
}

}  // namespace zentavo::term::platform
