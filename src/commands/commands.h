#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zentavo::net {
class HTTPClient;
}

// The command handlers. Each prints its own outcome and returns the process's exit status.
namespace zentavo::commands {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,  // files, network, service answers, upgrade
  kExitUsage = 2,    // a bad command line
};

void HelpCommand();
// A bad command line: message on stderr, then the help screen on stdout. Returns kExitUsage,
// or kExitOk for a help request, which is not a failure.
int reportUsageError(std::string_view message, bool helpRequested = false);
int VersionCommand(std::string_view version);
int RunCommand(const std::vector<std::string>& args, const std::string& serviceUrl,
               net::HTTPClient& client);
int ListGPUsCommand(net::HTTPClient& client);
int CUDAVersionCommand(const std::vector<std::string>& args, net::HTTPClient& client);
// Words after `upgrade` are ignored, except a help request (-h, --help, help): usage only.
int UpgradeCommand(const std::vector<std::string>& args, std::string_view version);

}  // namespace zentavo::commands
