#pragma once

#include <string>

#include "protocol/messages.h"

namespace zentavo::net {
class HTTPClient;
}

namespace zentavo::commands {

// Carries one run from the finished run request to its end: dials serviceUrl +
// "/api/v1/ws/submit", sends req, streams the output, forwards stdin lines. Prints its own
// failures. Returns kExitOk when the run ends on a final status, kExitFailure otherwise.
int executeSubmission(protocol::Request req, const std::string& serviceUrl,
                      const net::HTTPClient& client);

}  // namespace zentavo::commands
