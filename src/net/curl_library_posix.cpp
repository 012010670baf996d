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
  bind(lib.easyInit, "curl_easy_init");
  bind(lib.easySetopt, "curl_easy_setopt");
  bind(lib.easyPerform, "curl_easy_perform");
  bind(lib.easyGetinfo, "curl_easy_getinfo");
  bind(lib.easyCleanup, "curl_easy_cleanup");
  bind(lib.easyStrerror, "curl_easy_strerror");
  bind(lib.slistAppend, "curl_slist_append");
  bind(lib.slistFreeAll, "curl_slist_free_all");
  bind(lib.url, "curl_url");
  bind(lib.urlDup, "curl_url_dup");
  bind(lib.urlSet, "curl_url_set");
  bind(lib.urlGet, "curl_url_get");
  bind(lib.urlCleanup, "curl_url_cleanup");
  bind(lib.urlStrerror, "curl_url_strerror");
  bind(lib.free, "curl_free");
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
