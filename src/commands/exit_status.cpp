/*
 * Maps an error's kind to an exit status; a kind without a case here counts as a service failure.
 */
#include "commands/commands.h"

namespace zentavo::commands {

int failureStatus(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kInvalidRequest:
    case ErrorKind::kMalformedUrl:
      return kExitUsage;
    case ErrorKind::kLocal:
    case ErrorKind::kRefused:
      return kExitFailure;
    default:
      return kExitService;
  }
}

}  // namespace zentavo::commands
