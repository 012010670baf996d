#include <windows.h>

#include <string>

#include "commands/upgrade_steps.h"

namespace zentavo::commands {

// This build cannot replace its own running .exe; the installer does that.
Status replaceCurrentExecutable(std::string_view) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      DWORD err = GetLastError();
      return Error::wrap("unable to determine executable path",
                         Error("GetModuleFileName failed with error " + std::to_string(err)));
    }
    if (n < path.size()) break;
    path.resize(path.size() * 2);
  }
  return Error("automatic upgrade is not supported on Windows. Please reinstall using install.sh");
}

}  // namespace zentavo::commands
