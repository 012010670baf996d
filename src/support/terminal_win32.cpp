#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/terminal.h"
#include "support/terminal_platform.h"
#include "support/utf16.h"

namespace zentavo::support::platform {

using term::WriteResult;

namespace {

thread_local DWORD tLastWriteError = 0;

// The console takes at most this many UTF-16 units per call on older Windows versions.
constexpr size_t kConsoleChunk = 8192;

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Cygwin and MSYS terminals hand a Windows program a named pipe; its name tells them apart.
bool isCygwinPty(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO plus room for the longest pipe name (256 characters).
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 1024 * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buf.size()))) {
    return false;
  }
  std::u16string wide(reinterpret_cast<const char16_t*>(info->FileName),
                      info->FileNameLength / sizeof(WCHAR));
  return term::isCygwinPtyPipeName(utf16::toUtf8(wide));
}

// A process started without a standard stream gets NUL in its place, as the POSIX build gets
// /dev/null: output then goes nowhere without counting as a failed write, and input ends.
void openMissingStandardStreams() {
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD id : ids) {
    HANDLE h = GetStdHandle(id);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    DWORD access = id == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(id, nul);
  }
}

// Whether each standard stream is a console, asked once: the answer cannot change during a run.
struct Streams {
  HANDLE handle[2];
  bool console[2];
};

const Streams& streams() {
  static const Streams s = [] {
    Streams r{};
    r.handle[0] = GetStdHandle(STD_OUTPUT_HANDLE);
    r.handle[1] = GetStdHandle(STD_ERROR_HANDLE);
    r.console[0] = isConsole(r.handle[0]);
    r.console[1] = isConsole(r.handle[1]);
    return r;
  }();
  return s;
}

WriteResult writeConsole(HANDLE h, std::string_view text) {
  std::u16string wide = utf16::fromUtf8(text);
  size_t done = 0;
  while (done < wide.size()) {
    auto chunk = static_cast<DWORD>(std::min(wide.size() - done, kConsoleChunk));
    DWORD written = 0;
    if (!WriteConsoleW(h, reinterpret_cast<const wchar_t*>(wide.data() + done), chunk, &written,
                       nullptr) ||
        written == 0) {
      tLastWriteError = GetLastError();
      return WriteResult::kFailed;
    }
    done += written;
  }
  return WriteResult::kWritten;
}

WriteResult writeBytes(HANDLE h, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    auto chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    if (!WriteFile(h, text.data() + done, chunk, &written, nullptr)) {
      // Windows reports a pipe without a reader as broken or as closing; Wine (from EPIPE)
      // as no longer connected.
      DWORD code = GetLastError();
      tLastWriteError = code;
      bool closed = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ||
                    code == ERROR_PIPE_NOT_CONNECTED;
      return closed ? WriteResult::kClosedPipe : WriteResult::kFailed;
    }
    // A pipe in non-blocking mode (PIPE_NOWAIT, set by the program that shares it) takes
    // nothing while full: wait for its reader instead of losing the rest.
    if (written == 0) {
      Sleep(1);
      continue;
    }
    done += written;
  }
  return WriteResult::kWritten;
}

}  // namespace

bool initializeStreams() {
  openMissingStandardStreams();
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // Escape sequences are interpreted whether or not colour ends up on; a failure (a console
    // too old for the mode) is ignored, and the mode is not restored at exit.
    SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  bool console = isConsole(out) || isCygwinPty(out);
  return term::decideColour(std::getenv("NO_COLOR"), std::getenv("TERM"), console);
}

WriteResult writeStream(int stream, std::string_view a, std::string_view b) {
  const Streams& s = streams();
  int i = stream == 1 ? 0 : 1;
  HANDLE h = s.handle[i];
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    tLastWriteError = ERROR_INVALID_HANDLE;
    return WriteResult::kFailed;
  }
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  // A console is written in UTF-16, so its code page does not matter; anything else gets the
  // bytes unchanged (line feeds stay single).
  return s.console[i] ? writeConsole(h, text) : writeBytes(h, text);
}

std::string lastWriteFailure() { return windowsErrorText(tLastWriteError); }

bool stderrIsTerminal() {
  HANDLE h = streams().handle[1];
  return streams().console[1] || isCygwinPty(h);
}

}  // namespace zentavo::support::platform
