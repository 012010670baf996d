#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/stdin_input.h"

namespace zentavo::support {
namespace {

// How often a background job looks whether it has been brought to the foreground: no signal
// tells a process that was never stopped.
constexpr int kForegroundPollMs = 200;

// Whether standard input is a terminal, asked once. A background job that reads its terminal
// is stopped by SIGTTIN, the whole client with it, and a run's output stops too
// (`zentavo run x.cu > log &`). Ignored, the read fails with EIO instead, and the forwarder
// waits for the foreground by itself.
bool stdinIsTerminal() {
  static const bool terminal = [] {
    bool isTerminal = isatty(STDIN_FILENO) == 1;
    if (isTerminal) {
      struct sigaction action {};
      action.sa_handler = SIG_IGN;
      sigemptyset(&action.sa_mask);
      sigaction(SIGTTIN, &action, nullptr);
    }
    return isTerminal;
  }();
  return terminal;
}

bool inBackgroundOfTerminal() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground != getpgrp();
}

// Waits until standard input has bytes (or its end, or a fault) for a stream another program
// left non-blocking; its flags are shared with that program, so they are not changed.
void waitReadable() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

long readStdin(char* buffer, std::size_t size) {
  const bool terminal = stdinIsTerminal();
  // A read refused in the background can race the job's move to the foreground: the job may
  // be in the foreground by the time it looks. One more read then tells a real fault from it.
  bool mayRetry = true;
  for (;;) {
    long n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReadable();
      continue;
    }
    if (errno == EIO && terminal) {
      if (inBackgroundOfTerminal()) {
        usleep(kForegroundPollMs * 1000);
        mayRetry = true;
        continue;
      }
      if (mayRetry) {
        mayRetry = false;
        continue;
      }
    }
    return -1;
  }
}

}  // namespace zentavo::support
