#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"
#include "protocol/messages.h"
#include "support/paths.h"

namespace zentavo::net {
class HTTPClient;
}

namespace zentavo::commands {

// Carries one run from the finished run request to its end: dials wsBase + "/ws/submit",
// sends req, streams the output, forwards stdin lines. files[i], opened and checked before,
// holds the content of req.Submission.Files[i]: it is read while the request is sent, in
// bounded pieces. Prints its own failures; a file that cannot be read to its end ("failed to
// read file P: ...") leaves the request unfinished and drops the connection. The status is
// kExitOk only when the run ends on a success status and every write of the remote output
// succeeded; kExitFailure for another final status (then `run ended with status "S"` follows
// everything the service sent), a file, or output that was lost (the first failed write other
// than to a closed pipe says "zentavo: standard output: REASON"); kExitService when the
// connection failed before a final status; failureStatus's for a failed dial. When stdin
// forwarding started, its thread is still running (blocked in a read) and the outcome says so.
Outcome executeSubmission(protocol::Request req, std::vector<support::OpenedFile> files,
                          const std::string& wsBase, const net::HTTPClient& client);

}  // namespace zentavo::commands
