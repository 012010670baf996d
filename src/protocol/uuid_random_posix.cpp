/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted by a signal before giving any.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/uuid_random.h"

namespace zentavo::protocol {

Status fillRandom(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("random source: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace zentavo::protocol
