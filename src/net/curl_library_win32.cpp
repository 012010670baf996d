#include "net/curl_library.h"

// libcurl is linked statically here (CURL_STATICLIB): no DLL to find, and the table is filled
// from the linked functions.
namespace zentavo::net {
namespace {

Result<const CurlLibrary*> open() {
  static const CurlLibrary lib{
      .easyInit = &::curl_easy_init,
      .easySetopt = &::curl_easy_setopt,
      .easyPerform = &::curl_easy_perform,
      .easyGetinfo = &::curl_easy_getinfo,
      .easyCleanup = &::curl_easy_cleanup,
      .easyStrerror = &::curl_easy_strerror,
      .slistAppend = &::curl_slist_append,
      .slistFreeAll = &::curl_slist_free_all,
      .url = &::curl_url,
      .urlDup = &::curl_url_dup,
      .urlSet = &::curl_url_set,
      .urlGet = &::curl_url_get,
      .urlCleanup = &::curl_url_cleanup,
      .urlStrerror = &::curl_url_strerror,
      .free = &::curl_free,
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
