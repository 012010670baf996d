#include <io.h>

#include <cerrno>
#include <climits>

#include "support/stdin_input.h"

namespace zentavo::support {

long readStdin(char* buffer, std::size_t size) {
  // _read takes an unsigned count and returns an int.
  unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  for (;;) {
    long n = _read(0, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace zentavo::support
