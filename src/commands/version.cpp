#include "commands/commands.h"
#include "support/terminal.h"

namespace zentavo::commands {

int VersionCommand(std::string_view version) {
  term::outLine(version);
  return kExitOk;
}

}  // namespace zentavo::commands
