#include <string_view>

#include "net/curl_library.h"
#include "net/curl_library_platform.h"

// libcurl is linked statically here (CURL_STATICLIB): no DLL to find, and each entry point is
// the linked function.
namespace zentavo::net::platform {

const char* const kLibraryName = "libcurl";

Status openLibrary() { return {}; }

void* entryPoint(const char* name) {
#define ZENTAVO_CURL_LINKED(member, function) \
  if (std::string_view(name) == #function) return reinterpret_cast<void*>(&::function);
  ZENTAVO_CURL_ENTRY_POINTS(ZENTAVO_CURL_LINKED)
  ZENTAVO_CURL_LINKED(globalInit, curl_global_init)
#undef ZENTAVO_CURL_LINKED
  return nullptr;
}

}  // namespace zentavo::net::platform
