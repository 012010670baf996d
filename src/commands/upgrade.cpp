#include "commands/commands.h"
#include "net/http_client.h"
#include "support/terminal.h"

namespace zentavo::commands {

int UpgradeCommand(std::string_view) {
  term::errLine("upgrade: not implemented yet");
  return kExitFailure;
}

}  // namespace zentavo::commands
