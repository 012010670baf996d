#include "net/curl_library.h"

#include <string>
#include <type_traits>

#include "net/curl_library_platform.h"

namespace zentavo::net {
namespace {

Result<const CurlLibrary*> open() {
  if (Status opened = platform::openLibrary(); !opened) {
    return Error::wrap("cannot load the HTTP library", opened.error());
  }
  const std::string name = platform::kLibraryName;
  // Never given back: the table lives as long as the process.
  static CurlLibrary lib;
  std::string missing;
  auto bind = [&](auto& slot, const char* function) {
    void* symbol = platform::entryPoint(function);
    if (symbol == nullptr && missing.empty()) missing = function;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
#define ZENTAVO_CURL_BIND(member, function) bind(lib.member, #function);
  ZENTAVO_CURL_ENTRY_POINTS(ZENTAVO_CURL_BIND)
#undef ZENTAVO_CURL_BIND
  if (!missing.empty()) {
    return Error("cannot load the HTTP library: " + name + " lacks " + missing +
                 " (libcurl 7.80 or later is needed)");
  }
  // On Windows, CURL_GLOBAL_DEFAULT also starts Winsock for the sockets.
  auto globalInit = reinterpret_cast<decltype(&::curl_global_init)>(
      platform::entryPoint("curl_global_init"));
  if (globalInit == nullptr || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error("cannot load the HTTP library: " + name + " failed to initialise");
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> loadCurl() {
  // A function-local static: loaded once, safely even if two threads ask at the same time.
  static const Result<const CurlLibrary*> loaded = open();
  return loaded;
}

}  // namespace zentavo::net
