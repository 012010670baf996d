/*
 * Holds the platform-independent half of terminal output: the colour decision, the colour wrapping
 * and the choice of stream and line ending. Initialization stores the platform's answer in one
 * process-wide flag, which the colour helpers read on each call, so text coloured earlier comes
 * out plain. Writes go straight to the platform layer, which reports how they ended.
 */
#include "support/terminal.h"

#include <atomic>

#include "support/ascii.h"
#include "support/terminal_platform.h"

namespace zentavo::support::term {
namespace {

// Relaxed access is enough because the flag guards no other data.
std::atomic<bool> gColour{false};

std::string span(std::string_view code, std::string_view text) {
  if (!colourEnabled()) return std::string(text);
  std::string s;
  // The 9 extra bytes are the start sequence with a two-digit code (5) and the reset (4).
  s.reserve(text.size() + 9);
  s.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return s;
}

}  // namespace

bool colourEnabled() { return gColour.load(std::memory_order_relaxed); }
void setColourEnabled(bool on) { gColour.store(on, std::memory_order_relaxed); }

bool decideColour(const char* noColor, const char* term, bool stdoutIsConsole) {
  if (noColor != nullptr && *noColor != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return stdoutIsConsole;
}

bool isCygwinPtyPipeName(std::string_view name) {
  auto token = split(name, '-');
  // The name "\msys-1888ae32e00d56aa-pty0-to-master" splits into exactly five tokens; further
  // tokens after "master" are tolerated.
  if (token.size() < 5) return false;
  if (token[0] != "\\msys" && token[0] != "\\cygwin" && token[0] != "\\Device\\NamedPipe\\msys" &&
      token[0] != "\\Device\\NamedPipe\\cygwin") {
    return false;
  }
  if (token[1].empty()) return false;
  if (!token[2].starts_with("pty")) return false;
  if (token[3] != "from" && token[3] != "to") return false;
  return token[4] == "master";
}

std::string cyan(std::string_view text) { return span("36", text); }
std::string red(std::string_view text) { return span("31", text); }
std::string green(std::string_view text) { return span("32", text); }

void initialize() { setColourEnabled(platform::initializeStreams()); }

WriteResult out(std::string_view text) { return platform::writeStream(1, text, {}); }
WriteResult err(std::string_view text) { return platform::writeStream(2, text, {}); }
WriteResult errRed(std::string_view text) {
  // One write for the common small message, so that its colour codes never come apart.
  if (!colourEnabled()) return err(text);
  if (text.size() < (64u << 10)) return err(red(text));
  // From 64 KiB up, the start sequence goes out by itself to spare the copy; if that fails, the
  // text is not attempted.
  if (WriteResult begun = platform::writeStream(2, "\x1b[31m", {}); begun != WriteResult::kWritten) return begun;
  return platform::writeStream(2, text, "\x1b[0m");
}
WriteResult outLine(std::string_view text) { return platform::writeStream(1, text, "\n"); }
WriteResult errLine(std::string_view text) { return platform::writeStream(2, text, "\n"); }
std::string writeFailureReason() { return platform::lastWriteFailure(); }

bool stderrIsTerminal() {
  static const bool terminal = platform::stderrIsTerminal();
  return terminal;
}

}  // namespace zentavo::support::term
