#pragma once

#include <cstddef>

#include "support/error.h"

namespace zentavo::protocol {

// Fills buf with n bytes from the operating system's cryptographic random source.
Status fillRandom(unsigned char* buf, size_t n);

}  // namespace zentavo::protocol
