#include "commands/commands.h"
#include "net/http_client.h"
#include "support/terminal.h"

namespace zentavo::commands {

int CUDAVersionCommand(const std::vector<std::string>&, net::HTTPClient&) {
  term::errLine("cuda-version: not implemented yet");
  return kExitFailure;
}

}  // namespace zentavo::commands
