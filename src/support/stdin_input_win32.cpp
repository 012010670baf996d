#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  HANDLE console = nullptr;
};

const Input& input() {
  static const Input in = [] {
    Input r;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) r.console = h;
    // Pipes and files are read as they are: no CR LF folding and no end of input at 0x1A.
    _setmode(0, _O_BINARY);
    return r;
  }();
  return in;
}

}  // namespace

long readStdin(char* buffer, std::size_t size) {
  const Input& in = input();
  if (in.console != nullptr) {
    static ConsoleReader reader;
    return reader.read(in.console, buffer, size);
  }
  // _read takes an unsigned count and returns an int.
  unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  for (;;) {
    long n = _read(0, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace zentavo::support
