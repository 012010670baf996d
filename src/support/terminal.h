#pragma once

#include <string>
#include <string_view>

// The process's standard streams. Every write goes out at once (no buffering), a failed write
// never ends the process, and colour is decided once by initialize().
namespace zentavo::support::term {

// Opens standard streams that are closed on /dev/null (so no descriptor the process opens
// later takes their place), decides colour from NO_COLOR, TERM and whether stdout is a
// console, prepares a Windows console for escape sequences, and stops SIGPIPE from ending the
// process. Call once, first, before anything opens a file.
void initialize();

bool colourEnabled();
// For tests: force the decision.
void setColourEnabled(bool on);

// The colour rule itself, free of the environment: off when NO_COLOR is non-empty, TERM is
// exactly "dumb", or stdout is not a console (nullptr means unset).
bool decideColour(const char* noColor, const char* term, bool stdoutIsConsole);

// Cygwin and MSYS terminals reach a Windows program as a named pipe; this tells them apart
// from other pipes by the pipe's name (e.g. "\msys-1888ae32e00d56aa-pty0-to-master").
bool isCygwinPtyPipeName(std::string_view name);

// text wrapped in the colour's start and reset sequences, or text alone when colour is off.
// The text is copied as is, never read as a format.
std::string cyan(std::string_view text);
std::string red(std::string_view text);
std::string green(std::string_view text);

// How a write ended. kClosedPipe: the stream is a pipe whose reader has gone.
enum class WriteResult { kWritten, kFailed, kClosedPipe };

// Write all of text to stdout / stderr now. Most callers ignore the result; a run's output
// loop acts on it, and writeFailureReason() then says why a write of this thread failed, in
// the words of support/error_text.h ("no space left on device").
WriteResult out(std::string_view text);
WriteResult err(std::string_view text);
// err(red(text)) without a copy of a large text.
WriteResult errRed(std::string_view text);
// text followed by a line feed, in one write.
WriteResult outLine(std::string_view text);
WriteResult errLine(std::string_view text);
std::string writeFailureReason();

// Whether standard error is a terminal (on Windows a console, or a Cygwin or MSYS terminal's
// pipe), for notices that matter only to a person watching. Asked once.
bool stderrIsTerminal();

}  // namespace zentavo::support::term
