#pragma once

#include "commands/commands.h"

// Values fixed when the program is built; each executable links exactly one definition.
namespace zentavo::build {

const commands::BuildInfo& info();

}  // namespace zentavo::build
