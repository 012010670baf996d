#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "support/error.h"

namespace zentavo::protocol {

// Accepts the 36-character form, that form between any two characters (38), with a
// "urn:uuid:" prefix in any case (45), or 32 bare hex digits; hex digits in either case.
// Fails with "invalid UUID length: N", "invalid urn prefix: \"...\"" or "invalid UUID format".
Result<Uuid> parseUuid(std::string_view text);

// The 36-character lower-case text form.
std::string toString(const Uuid& id);

// A version-4 UUID from the operating system's cryptographic random source.
Result<Uuid> newRandomUuid();

}  // namespace zentavo::protocol
