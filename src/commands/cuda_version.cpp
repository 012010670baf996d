/*
 * Asks the service which CUDA version it offers for a mode and prints it. The command line is
 * judged in full before any request goes out, so a usage mistake costs no network use. The handler
 * needs a non-null client in its context.
 */
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/settings_query.h"
#include "net/http_client.h"
#include "protocol/json_reader.h"
#include "protocol/modes.h"
#include "support/ascii.h"
#include "support/options.h"
#include "support/quote.h"
#include "support/terminal.h"

namespace zentavo::commands {
namespace {

// The CUDA version the service offers in mode; an empty version is an answer too.
Result<std::string> fetchCUDAVersion(const net::HTTPClient& client, std::string_view mode) {
  // The mode is lower-cased because it becomes a segment of the request path.
  auto answer = fetchSettings(client, "/settings/cuda/" + support::asciiLower(mode) + "/version",
                              &protocol::readLanguageVersion);
  if (!answer) return answer.error();
  return std::move(answer->Version);
}

}  // namespace

Outcome CUDAVersionCommand(const Context& context) {
  support::OptionSet options("cuda-version");
  // The empty default is what lets the check below notice that no mode was given, since this
  // command assumes none.
  options.addString("mode", 'm', "", std::string(protocol::kModeUsage));
  auto rest = options.parse(context.args);
  if (!rest) return reportUsageError("error: " + rest.error().message(), rest.error().kind() == ErrorKind::kHelpRequested);

  const std::string& modeText = options.value("mode");
  if (modeText.empty()) return reportUsageError("--mode is required");
  auto mode = protocol::parseMode(modeText);
  if (!mode) return reportUsageError("error: " + mode.error().message());
  if (!rest->empty()) return reportUsageError("unexpected argument: " + rest->front());

  // Both the error text and the version can carry text from the service, so control characters are
  // escaped before either reaches the terminal.
  auto version = fetchCUDAVersion(*context.client, *mode);
  if (!version) {
    support::term::errLine("Error: " + support::escapeControls(version.error().message()));
    return failureStatus(version.error());
  }
  support::term::outLine("CUDA version: " + support::escapeControls(*version));
  return kExitOk;
}

}  // namespace zentavo::commands
