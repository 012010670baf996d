#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/terminal.h"
#include "support/terminal_platform.h"

namespace zentavo::support::term::platform {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// Names a pipe handle through the file-information call that returns the object name.
bool isCygwinPty(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buf.size()))) {
    return false;
  }
  std::wstring wide(info->FileName, info->FileNameLength / sizeof(WCHAR));
  std::string name(wide.begin(), wide.end());
  return isCygwinPtyPipeName(name);
}

}  // namespace

bool initializeStreams() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING; a failure is ignored.
    SetConsoleMode(out, mode | 0x0001 | 0x0004);
  }
  bool console = isConsole(out) || isCygwinPty(out);
  return decideColour(std::getenv("NO_COLOR"), std::getenv("TERM"), console);
}

WriteResult writeStream(int stream, std::string_view a, std::string_view b) {
  HANDLE h = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  if (isConsole(h)) {
    // A console takes Unicode, so its code page does not matter.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    DWORD written = 0;
    if (!WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      return WriteResult::Failed;
    }
    return WriteResult::Written;
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)) {
      DWORD code = GetLastError();
      return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ? WriteResult::ClosedPipe
                                                                 : WriteResult::Failed;
    }
    done += written;
  }
  return WriteResult::Written;
}

}  // namespace zentavo::support::term::platform
