/*
 * Prints the version from the context's build info and reports success.
 */
#include "commands/commands.h"
#include "support/terminal.h"

namespace zentavo::commands {

Outcome VersionCommand(const Context& context) {
  support::term::outLine(context.build.version);
  return kExitOk;
}

}  // namespace zentavo::commands
