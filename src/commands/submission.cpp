#include "commands/submission.h"

#include "commands/commands.h"
#include "support/terminal.h"

namespace zentavo::commands {

int executeSubmission(protocol::Request, const std::string&, const net::HTTPClient&) {
  term::errLine("Connection error: not implemented yet");
  return kExitFailure;
}

}  // namespace zentavo::commands
