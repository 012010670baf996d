#include "commands/commands.h"
#include "net/http_client.h"
#include "support/terminal.h"

namespace zentavo::commands {

int RunCommand(const std::vector<std::string>&, const std::string&, net::HTTPClient&) {
  term::errLine("run: not implemented yet");
  return kExitFailure;
}

}  // namespace zentavo::commands
