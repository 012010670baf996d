/*
 * Fills the buffer by asking getrandom for whatever remains until all n bytes are in, because one
 * call may deliver fewer or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "support/error_text.h"
#include "support/random_bytes.h"

namespace zentavo::support {

Status fillRandom(void* buf, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(bytes + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemFailure("random source", {}, errno);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace zentavo::support
