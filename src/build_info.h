#pragma once

#include <string_view>

// Values fixed when the program is built; each executable links exactly one definition.
namespace zentavo::build {

// The client's version, e.g. "1.2.0".
std::string_view version();
// host[:port] of the service used when ZENTAVO_SERVICE_URL is unset or empty.
std::string_view defaultServiceHost();
// host[:port] of the release host asked by `upgrade` (always over HTTPS).
std::string_view releaseHost();
// Base64 of the 32-byte Ed25519 key that release assets must be signed with, or "" for a
// build that checks the published checksum only.
std::string_view releasePublicKey();

}  // namespace zentavo::build
