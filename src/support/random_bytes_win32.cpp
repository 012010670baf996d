/*
 * Fills the buffer from the system's preferred generator in pieces of at most 1 GiB, moving the
 * pointer on after each; a failure returns at once, leaving earlier pieces in the buffer.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "support/random_bytes.h"

namespace zentavo::support {

Status fillRandom(void* buf, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // One call takes a ULONG count.
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Error("random source: BCryptGenRandom failed with status " + std::to_string(st));
    bytes += piece;
    n -= piece;
  }
  return {};
}

}  // namespace zentavo::support
