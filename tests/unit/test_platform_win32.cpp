#include "test_platform.h"

#include <windows.h>
#include <stdlib.h>

namespace zentavo::testing {

// The C runtime's copy of the environment, the one std::getenv reads; an empty value removes
// the name.
void setEnvironmentVariable(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
}

bool runningUnderWine() {
  // Wine's ntdll exports wine_get_version; Windows' never does.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zentavo::testing
