/*
 * Prints the help screen and reports the command-line mistakes that end with it. The mistake goes
 * to standard error and the screen to standard output, so a script can separate the two. An
 * unknown command is turned into a message with at most one hint and passed on to the function
 * that prints hints.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "support/suggest.h"
#include "support/terminal.h"

namespace zentavo::commands {
namespace {

// Shared by the run and cuda-version sections, so both describe the option in the same words.
constexpr std::string_view kModeLine =
    "  [--mode | -m] MODE         Simulation mode (functional or cycle-accurate)";

// The leading newline sets each section apart with a blank line, so callers need not print one
// before a heading.
void heading(std::string_view title) {
  std::string text = "\n";
  text += title;
  support::term::outLine(support::term::cyan(text));
}

void printHeader() {
  support::term::outLine(support::term::cyan("Zentavo CLI"));
  support::term::outLine("A command-line tool that allows you to run CUDA code on simulated GPUs.");
  support::term::out("\n");
}

void printHelp() {
  heading("COMMANDS");
  support::term::outLine("  run FILE... | DIR...       Execute CUDA code on simulated GPU");
  support::term::outLine("  cuda-version               Show CUDA version for specified mode");
  support::term::outLine("  list-gpus                  Show available GPU options");
  support::term::outLine("  upgrade                    Upgrade the CLI to the latest version");
  heading("UTILITY COMMANDS");
  support::term::outLine("  --version                  Show CLI version");
  support::term::outLine("  --help                     Show this help message");
  heading("RUN OPTIONS");
  support::term::outLine(kModeLine);
  support::term::outLine("  [--gpu | -g] GPU           GPU option");
  heading("CUDA VERSION OPTIONS");
  support::term::outLine(kModeLine);
  heading("EXAMPLES");
  // The size must follow the number of lines: too small does not compile, and too large leaves
  // empty views that print as extra blank lines.
  static constexpr std::array<std::string_view, 11> kExamples = {
      "  zentavo run kernel.cu                                             # Run single file in functional mode (default)",
      "  zentavo run main.cu helper.cu helper.h                            # Run multiple files",
      "  zentavo run src/                                                  # Run all files in directory recursively",
      "  zentavo run *.cu                                                  # Run all .cu files",
      "  zentavo run kernel.cu --mode functional                           # Run in functional mode",
      "  zentavo run kernel.cu --mode cycle-accurate --gpu \"GV100\"         # Run in cycle-accurate mode",
      "  zentavo cuda-version --mode functional                            # Show CUDA version for functional mode",
      "  zentavo cuda-version --mode cycle-accurate                        # Show CUDA version for cycle-accurate mode",
      "  zentavo list-gpus                                                 # Show available GPU options",
      "  zentavo --version                                                 # Show CLI version",
      "  zentavo upgrade                                                   # Upgrade CLI to latest version",
  };
  for (std::string_view line : kExamples) support::term::outLine(line);
  support::term::out("\n");
}

void printHelpScreen() {
  printHeader();
  printHelp();
}

}  // namespace

Outcome HelpCommand(const Context&) {
  printHelpScreen();
  return kExitOk;
}

// A help request changes only the status: the message still goes to standard error and the same
// screen follows.
int reportUsageError(std::string_view message, bool helpRequested) {
  support::term::errLine(message);
  printHelpScreen();
  return helpRequested ? kExitOk : kExitUsage;
}

int reportUsageMistake(std::string_view message, const std::vector<std::string>& hints) {
  support::term::errLine(message);
  for (const std::string& hint : hints) support::term::errLine(hint);
  printHelpScreen();
  return kExitUsage;
}

// With "upgrade" among words, "upgrad" is one edit away and gets the hint for it. When nothing
// lies within two edits the view is empty, and the message stands without a hint.
int reportUnknownCommand(std::string_view word, const std::vector<std::string_view>& words) {
  std::vector<std::string> hints;
  std::string_view near = support::closestWord(word, words, 2);
  if (!near.empty()) hints.push_back(didYouMean(near));
  return reportUsageMistake("unknown command: " + std::string(word), hints);
}

// The GPU hints of the run command use this wording too, so a change here shows in both places.
std::string didYouMean(std::string_view word) { return "did you mean \"" + std::string(word) + "\"?"; }

}  // namespace zentavo::commands
