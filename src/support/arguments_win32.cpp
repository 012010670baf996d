#include <windows.h>

#include <shellapi.h>

#include "support/arguments.h"
#include "support/utf16.h"

namespace zentavo::support {

std::vector<std::string> commandArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // The narrow arguments are the C runtime's own reading of the same command line.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    std::wstring_view arg(wide[i]);
    args.push_back(utf16::toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  LocalFree(wide);
  return args;
}

}  // namespace zentavo::support
