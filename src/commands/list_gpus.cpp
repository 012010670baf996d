/*
 * Fetches the names of the GPU models from the service and prints them as a list. A failed request
 * sets the exit status by the kind of error, while an empty list is a valid answer and ends with
 * success. The client in the context must not be null.
 */
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/settings_query.h"
#include "net/http_client.h"
#include "protocol/json_reader.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/terminal.h"

namespace zentavo::commands {
namespace {

// The GPU models the service offers in mode, in the service's order.
Result<std::vector<std::string>> fetchValidGPUs(const net::HTTPClient& client,
                                                std::string_view mode) {
  auto answer = fetchSettings(client, "/settings/" + support::asciiLower(mode) + "/accelerators",
                              &protocol::readAcceleratorList);
  if (!answer) return answer.error();
  return std::move(answer->Accelerators);
}

}  // namespace

Outcome ListGPUsCommand(const Context& context) {
  // Always the functional mode: the command takes no options.
  auto gpus = fetchValidGPUs(*context.client, "functional");
  if (!gpus) {
    support::term::errLine("Error fetching GPU list: " + support::escapeControls(gpus.error().message()));
    return failureStatus(gpus.error());
  }
  if (gpus->empty()) {
    support::term::outLine("No GPUs found.");
    return kExitOk;
  }
  // The list is built whole and written with one call; each entry brings its own newline, hence
  // out and not outLine.
  std::string text = "Available GPUs:\n";
  for (const std::string& name : *gpus) text += "  - " + support::escapeControls(name) + "\n";
  support::term::out(text);
  return kExitOk;
}

}  // namespace zentavo::commands
