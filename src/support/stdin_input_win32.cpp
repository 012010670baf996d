#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "support/stdin_input.h"
#include "support/utf16.h"

namespace zentavo::support {
namespace {

constexpr char16_t kCtrlZ = 0x1A;

// Console input arrives as UTF-16 whatever the console's code page; it is handed on as UTF-8.
// What did not fit the caller's buffer, and a high surrogate whose partner has not arrived,
// wait here for the next call.
struct ConsoleReader {
  std::mutex mutex;
  std::string ready;
  std::u16string half;

  long read(HANDLE console, char* buffer, std::size_t size) {
    std::lock_guard lock(mutex);
    while (ready.empty()) {
      char16_t wide[4096];
      DWORD got = 0;
      if (!ReadConsoleW(console, wide, static_cast<DWORD>(std::size(wide)), &got, nullptr)) {
        return -1;
      }
      if (got == 0) return 0;
      std::u16string text = half + std::u16string(wide, got);
      // Ctrl+Z typed at the start of a line ends the input, as it does for console programs.
      if (text.front() == kCtrlZ) return 0;
      size_t whole = utf16::wholeUtf16Prefix(text);
      half = text.substr(whole);
      ready = utf16::toUtf8(std::u16string_view(text).substr(0, whole));
    }
    size_t n = std::min(size, ready.size());
    std::memcpy(buffer, ready.data(), n);
    ready.erase(0, n);
    return static_cast<long>(n);
  }
};

struct Input {
  HANDLE handle = nullptr;
  HANDLE console = nullptr;
};

const Input& input() {
  static const Input in = [] {
    Input r;
    r.handle = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (r.handle != nullptr && r.handle != INVALID_HANDLE_VALUE && GetConsoleMode(r.handle, &mode)) {
      r.console = r.handle;
    }
    return r;
  }();
  return in;
}

// How long to wait before asking a non-blocking pipe again: Windows offers no way to wait
// for such a pipe to have data.
constexpr DWORD kNoDataWaitMs = 5;

}  // namespace

long readStdin(char* buffer, std::size_t size) {
  const Input& in = input();
  if (in.console != nullptr) {
    static ConsoleReader reader;
    return reader.read(in.console, buffer, size);
  }
  if (in.handle == nullptr || in.handle == INVALID_HANDLE_VALUE) return -1;
  // Pipes and files are read as they are: no CR LF folding and no end of input at 0x1A.
  auto count = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (ReadFile(in.handle, buffer, count, &got, nullptr)) return static_cast<long>(got);
    DWORD code = GetLastError();
    // The writer closed its end: the end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    // A pipe another program put in non-blocking mode (PIPE_NOWAIT) has nothing yet.
    if (code == ERROR_NO_DATA) {
      Sleep(kNoDataWaitMs);
      continue;
    }
    return -1;
  }
}

}  // namespace zentavo::support
