/*
 * Turns the command line into one handler call. main picks the command by its first word, dispatch
 * builds the Context and, for commands that contact the service, resolves the address and prepares
 * the HTTP client, and finish turns the outcome into the exit status. An unknown word or an
 * unusable setting ends the run before a handler is called.
 */
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "commands/commands.h"
#include "commands/service_address.h"
#include "net/http_client.h"
#include "support/arguments.h"
#include "support/memory.h"
#include "support/terminal.h"

namespace {

using namespace zentavo;

struct Command {
  std::vector<std::string_view> words;
  commands::Outcome (*handler)(const commands::Context&);
  bool contactsService;  // only these read ZENTAVO_SERVICE_URL and get an HTTPClient
};

const std::vector<Command> kCommands = {
    {{"run"}, &commands::RunCommand, true},
    {{"list-gpus"}, &commands::ListGPUsCommand, true},
    {{"cuda-version"}, &commands::CUDAVersionCommand, true},
    {{"upgrade"}, &commands::UpgradeCommand, false},
    {{"help", "--help", "-h"}, &commands::HelpCommand, false},
    {{"version", "--version", "-v"}, &commands::VersionCommand, false},
};

// The match is exact, case included. The result points into kCommands, which is constant, so it
// stays valid while commands run.
const Command* findCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    for (std::string_view w : command.words) {
      if (w == word) return &command;
    }
  }
  return nullptr;
}

std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words;
  for (const Command& command : kCommands) words.insert(words.end(), command.words.begin(), command.words.end());
  return words;
}

commands::Outcome dispatch(const Command& command, std::vector<std::string> args) {
  const commands::BuildInfo& build = build::info();
  commands::Context context{std::move(args), build, {}, nullptr};
  // These handlers get a null context.client and an empty service, so a command that needs either
  // must set contactsService in the table.
  if (!command.contactsService) return command.handler(context);

  const char* env = std::getenv("ZENTAVO_SERVICE_URL");
  // An unset variable and an empty one are treated alike.
  auto service = commands::resolveServiceAddress(env != nullptr ? env : "", build.defaultServiceHost);
  if (!service) {
    support::term::errLine(service.error().message());
    return commands::kExitUsage;
  }
  context.service = std::move(service).value();
  net::HTTPClient client(context.service.apiBase);
  client.Headers.set("X-CLI-Version", std::string(build.version));
  // The variable is read only when the build has testTiming set, and its limits are applied before
  // the handler gets the client.
  if (const char* timing = build.testTiming ? std::getenv("ZENTAVO_TEST_TIMING") : nullptr) {
    if (Status applied = net::applyTestTiming(timing, client.Limits); !applied) {
      support::term::errLine(applied.error().message());
      return commands::kExitUsage;
    }
  }
  // client lives in this stack frame, so the pointer must not be used after the handler returns.
  context.client = &client;
  return command.handler(context);
}

// The one place the process ends. A command that leaves a thread blocked (the stdin
// forwarder in read()) ends the process at once: returning would run static destructors
// under that thread. Output is unbuffered, so nothing is lost.
int finish(commands::Outcome outcome) {
  if (outcome.threadsStillRunning) {
    std::fflush(nullptr);
    std::_Exit(outcome.status);
  }
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  support::keepLargeBlocksMapped();
  support::term::initialize();
  std::vector<std::string> args = support::commandArguments(argc, argv);
  if (args.empty()) args.emplace_back("help");  // no command word: the help screen
  // A copy, because the erase below moves the next argument into the front slot.
  const std::string word = args.front();
  const Command* command = findCommand(word);
  if (command == nullptr) return commands::reportUnknownCommand(word, commandWords());
  args.erase(args.begin());
  try {
    return finish(dispatch(*command, std::move(args)));
  } catch (const std::bad_alloc&) {
    support::term::errLine("out of memory");
    return commands::kExitFailure;
  }
}
