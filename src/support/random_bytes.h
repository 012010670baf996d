#pragma once

#include <cstddef>

#include "support/error.h"

// The program's one source of unpredictable bytes (UUIDs, WebSocket keys and masks, upgrade's
// file names): the operating system's cryptographic generator, one implementation per platform
// (random_bytes_posix.cpp, random_bytes_win32.cpp). Failures read "random source: <reason>".
namespace zentavo::support {

// Fills buf with n random bytes.
Status fillRandom(void* buf, std::size_t n);

}  // namespace zentavo::support
