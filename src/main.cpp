#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "commands/commands.h"
#include "net/http_client.h"
#include "support/terminal.h"

namespace {

using namespace zentavo;

struct Context {
  std::vector<std::string> args;  // after the command word
  std::string wsServiceUrl;
  net::HTTPClient& client;
};

struct Command {
  std::vector<std::string_view> words;
  int (*handler)(Context&);
};

const std::vector<Command> kCommands = {
    {{"run"}, [](Context& c) { return commands::RunCommand(c.args, c.wsServiceUrl, c.client); }},
    {{"list-gpus"}, [](Context& c) { return commands::ListGPUsCommand(c.client); }},
    {{"cuda-version"}, [](Context& c) { return commands::CUDAVersionCommand(c.args, c.client); }},
    {{"upgrade"}, [](Context& c) { return commands::UpgradeCommand(c.args, build::version()); }},
    {{"help", "--help", "-h"},
     [](Context&) {
       commands::HelpCommand();
       return int{commands::kExitOk};
     }},
    {{"version", "--version", "-v"}, [](Context&) { return commands::VersionCommand(build::version()); }},
};

}  // namespace

int main(int argc, char** argv) {
  term::initialize();
  if (argc < 2) {
    commands::HelpCommand();
    return commands::kExitOk;
  }
  std::string_view word = argv[1];

  const char* env = std::getenv("ZENTAVO_SERVICE_URL");
  std::string serviceUrl = env != nullptr ? env : "";
  std::string httpServiceUrl, wsServiceUrl;
  if (!serviceUrl.empty()) {
    // The value stands in for the host as it is; overridden addresses are plain HTTP/WS.
    httpServiceUrl = "http://" + serviceUrl;
    wsServiceUrl = "ws://" + serviceUrl;
  } else {
    httpServiceUrl = "https://" + std::string(build::defaultServiceHost());
    wsServiceUrl = "wss://" + std::string(build::defaultServiceHost());
  }
  net::HTTPClient client(httpServiceUrl + "/api/v1");
  client.Headers.set("X-CLI-Version", std::string(build::version()));

  Context context{std::vector<std::string>(argv + 2, argv + argc), wsServiceUrl, client};
  for (const Command& command : kCommands) {
    for (std::string_view w : command.words) {
      if (w == word) return command.handler(context);
    }
  }
  return commands::reportUsageError("unknown command: " + std::string(word));
}
