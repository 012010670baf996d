#include "net/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace zentavo::net {
namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

Result<const CurlLibrary*> open() {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Error(std::string("cannot load the HTTP library: ") +
                 (reason != nullptr ? reason : kLibraryName));
  }
  // Never closed: the table lives as long as the process.
  static CurlLibrary lib;
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
#define ZENTAVO_CURL_BIND(member, function) bind(lib.member, #function);
  ZENTAVO_CURL_ENTRY_POINTS(ZENTAVO_CURL_BIND)
#undef ZENTAVO_CURL_BIND
  if (!missing.empty()) {
    return Error(std::string("cannot load the HTTP library: ") + kLibraryName + " lacks " +
                 missing + " (libcurl 7.80 or later is needed)");
  }
  auto globalInit = reinterpret_cast<decltype(&::curl_global_init)>(dlsym(handle, "curl_global_init"));
  if (globalInit == nullptr || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error(std::string("cannot load the HTTP library: ") + kLibraryName +
                 " failed to initialise");
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> loadCurl() {
  // A function-local static: opened once, safely even if two threads ask at the same time.
  static const Result<const CurlLibrary*> loaded = open();
  return loaded;
}

}  // namespace zentavo::net
