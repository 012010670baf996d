/*
 * Fills a buffer in one call; the system-preferred flag requires the null algorithm handle.
 */
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "protocol/uuid_random.h"

namespace zentavo::protocol {

Status fillRandom(unsigned char* buf, size_t n) {
  NTSTATUS st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // NTSTATUS is signed, and its error codes are negative.
  if (st < 0) return Error("random source: BCryptGenRandom failed with status " + std::to_string(st));
  return {};
}

}  // namespace zentavo::protocol
