#include "net/curl_library.h"

// libcurl is linked statically here (CURL_STATICLIB): no DLL to find, and the table is filled
// from the linked functions.
namespace zentavo::net {
namespace {

Result<const CurlLibrary*> open() {
  static const CurlLibrary lib{
#define ZENTAVO_CURL_LINKED(member, function) .member = &::function,
      ZENTAVO_CURL_ENTRY_POINTS(ZENTAVO_CURL_LINKED)
#undef ZENTAVO_CURL_LINKED
  };
  // CURL_GLOBAL_DEFAULT includes CURL_GLOBAL_WIN32, which starts Winsock for the sockets.
  if (::curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error("cannot load the HTTP library: libcurl failed to initialise");
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> loadCurl() {
  // A function-local static: initialised once, safely even if two threads ask at the same time.
  static const Result<const CurlLibrary*> loaded = open();
  return loaded;
}

}  // namespace zentavo::net
