/*
 * Copies argv from index 1; an argc of 0 or 1 gives an empty list.
 */
#include "support/arguments.h"

namespace zentavo::support {

std::vector<std::string> commandArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace zentavo::support
