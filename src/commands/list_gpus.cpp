#include "commands/commands.h"
#include "net/http_client.h"
#include "support/terminal.h"

namespace zentavo::commands {

int ListGPUsCommand(net::HTTPClient&) {
  term::errLine("list-gpus: not implemented yet");
  return kExitFailure;
}

}  // namespace zentavo::commands
