#pragma once

#include <string>

#include "commands/commands.h"
#include "protocol/messages.h"

namespace zentavo::net {
class HTTPClient;
}

namespace zentavo::commands {

// Carries one run from the finished run request to its end: dials wsBase + "/ws/submit",
// sends req, streams the output, forwards stdin lines. Prints its own failures. The status is
// kExitOk only when the run ends on a success status and every write of the remote output
// succeeded. When stdin forwarding started, its thread is still running (blocked in a read)
// and the outcome says so.
Outcome executeSubmission(protocol::Request req, const std::string& wsBase,
                          const net::HTTPClient& client);

}  // namespace zentavo::commands
