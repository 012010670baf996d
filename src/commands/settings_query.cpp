/*
 * Turns the HTTP status of a settings answer into success or an error, using the body only for
 * statuses other than 426 and 200.
 */
#include "commands/settings_query.h"

#include "support/quote.h"

namespace zentavo::commands {

Status checkSettingsStatus(const net::HttpResponse& answer) {
  if (answer.status == 426) return Error(std::string(kOutOfDate));
  if (answer.status == 200) return {};
  return Error("unexpected status " + std::to_string(answer.status) + ": " +
               support::clipServiceText(answer.body, kErrorBodyShown));
}

}  // namespace zentavo::commands
