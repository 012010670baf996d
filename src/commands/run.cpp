#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/submission.h"
#include "protocol/messages.h"
#include "protocol/modes.h"
#include "support/options.h"
#include "support/paths.h"
#include "support/quote.h"
#include "support/terminal.h"

namespace zentavo::commands {
namespace {

constexpr std::string_view kGpuUsage = "GPU model";

// What follows "invalid gpu: NAME": the models run accepts, and the one NAME seems to mean.
std::vector<std::string> gpuHints(std::string_view gpu) {
  std::string models = "accepted GPU models:";
  const char* separator = " ";
  for (std::string_view name : protocol::gpuModels()) {
    models.append(separator).append(support::quote(name));
    separator = ", ";
  }
  std::vector<std::string> hints = {models};
  if (std::string_view near = protocol::looseGpuMatch(gpu); !near.empty()) hints.push_back(didYouMean(near));
  return hints;
}

}  // namespace

Outcome RunCommand(const Context& context) {
  const std::vector<std::string>& args = context.args;
  support::OptionSet options("run");
  options.addString("mode", 'm', std::string(protocol::kDefaultMode), std::string(protocol::kModeUsage));
  options.addString("gpu", 'g', std::string(protocol::kDefaultGpu), std::string(kGpuUsage));
  auto paths = options.parse(args);
  if (!paths.ok()) {
    return reportUsageError("error: " + paths.error().message(), paths.error().kind() == ErrorKind::kHelpRequested);
  }

  auto mode = protocol::parseMode(options.value("mode"));
  if (!mode.ok()) return reportUsageError("error: " + mode.error().message());
  const std::string& gpu = options.value("gpu");
  if (!protocol::isValidGPU(gpu)) return reportUsageMistake("invalid gpu: " + gpu, gpuHints(gpu));
  if (paths->empty()) return reportUsageError("at least one file or directory required");

  auto files = support::expandPaths(*paths);
  if (!files.ok()) {
    support::term::errLine(support::escapeControls("failed to expand paths: " + files.error().message()));
    return kExitFailure;
  }
  if (files->empty()) {
    support::term::errLine("no files found");
    return kExitFailure;
  }

  // Every file is opened and checked before the connection, so a missing or unreadable one
  // fails before any network use; the contents are read later, while the request is sent.
  std::vector<protocol::File> names;
  std::vector<support::OpenedFile> opened;
  names.reserve(files->size());
  opened.reserve(files->size());
  for (const std::string& path : *files) {
    auto file = support::openFile(path);
    if (!file.ok()) {
      // A file name may hold anything, escape sequences included: never raw to the terminal.
      support::term::errLine(
          support::escapeControls("failed to read file " + path + ": " + file.error().message()));
      return kExitFailure;
    }
    if (opened.size() >= support::kFilesHeldOpen) file->setAside();
    names.push_back(protocol::File{support::baseName(path), {}});
    opened.push_back(std::move(file).value());
  }

  protocol::Request req;
  req.Action = "run";
  req.Submission.Files = std::move(names);
  req.Submission.Language = "cuda";
  req.Submission.Accelerator = gpu;
  req.Submission.Mode = std::move(mode).value();
  return executeSubmission(std::move(req), std::move(opened), context.service.webSocketBase,
                           *context.client);
}

}  // namespace zentavo::commands
