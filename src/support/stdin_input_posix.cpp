#include <unistd.h>

#include <cerrno>

#include "support/stdin_input.h"

namespace zentavo::support {

long readStdin(char* buffer, std::size_t size) {
  for (;;) {
    long n = ::read(0, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace zentavo::support
