#include <dlfcn.h>

#include "net/curl_library_platform.h"

// libcurl is opened at run time, so that commands without network pay nothing for it.
namespace zentavo::net::platform {
namespace {

// Never closed: the entry points live as long as the process.
void* handle = nullptr;

}  // namespace

const char* const kLibraryName = "libcurl.so.4";

Status openLibrary() {
  handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Error(reason != nullptr ? reason : kLibraryName);
  }
  return {};
}

void* entryPoint(const char* name) { return dlsym(handle, name); }

}  // namespace zentavo::net::platform
