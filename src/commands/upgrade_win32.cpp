/*
 * On Windows the upgrade ends in an error whichever step is asked for: looking up the running
 * program's path either reports why that failed or says upgrading is unsupported.
 */
#include <windows.h>

#include <string>

#include "commands/upgrade_platform.h"
#include "support/error_text.h"

namespace zentavo::commands::platform {

namespace {

const char kUnsupported[] =
    "automatic upgrade is not supported on Windows. Please reinstall using install.sh";

}  // namespace

// This build cannot replace its own running .exe; install.sh does that.
Result<std::string> installTarget() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      DWORD err = GetLastError();
      return Error::wrap("unable to determine executable path",
                         support::windowsFailure("GetModuleFileName", {}, err));
    }
    // A result equal to the buffer size means the path was cut, so a buffer of 260 grows to 520
    // and the call is repeated.
    if (n < path.size()) break;
    path.resize(path.size() * 2);
  }
  return Error(kUnsupported);
}

void removeStaleNewFiles(const std::string&) {}

Status replaceFileAtomically(const std::string&, std::string_view) { return Error(kUnsupported); }

}  // namespace zentavo::commands::platform
