#pragma once

#include <string_view>

#include "commands/commands.h"
#include "support/error.h"

namespace zentavo::commands {

// The service's addresses from ZENTAVO_SERVICE_URL (value, "" when unset) or, when that is
// empty, the build's default host over HTTPS/WSS.
//
// The value stands where a host would stand and is used unchanged after "http://" and "ws://",
// a trailing slash or a path prefix included. A value beginning with "http://" or "https://"
// (any letter case) chooses the scheme itself: https gives https:// and wss://. A value that
// names another scheme, or holds user info, a query or a fragment, fails with a message that
// names the variable and the accepted forms, of kind ErrorKind::kInvalidRequest. So does a
// value with blanks before or after it (one of blanks alone is left to fail where it is
// used), a host of digits only, an empty port or a port outside 1-65535; for a host of digits
// that is a port, the message ends "; did you mean localhost:PORT?".
Result<ServiceAddress> resolveServiceAddress(std::string_view value, std::string_view defaultHost);

}  // namespace zentavo::commands
