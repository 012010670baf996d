#pragma once

// Types only here. On Linux the library is opened at run time (curl_library_posix.cpp), so
// nothing links against it; the Windows build links it statically (curl_library_win32.cpp).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "support/error.h"

// libcurl, reached through a table of its entry points so that commands without network pay
// nothing for it: the first request loads it.
namespace zentavo::net {

// The entry points of libcurl this program uses.
struct CurlLibrary {
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_dup) urlDup;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_get) urlGet;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_strerror) urlStrerror;
  decltype(&::curl_free) free;
};

// Loads libcurl (libcurl.so.4 on Linux) and initialises it, once per process; later calls
// return the same table or the same error ("cannot load the HTTP library: ...").
Result<const CurlLibrary*> loadCurl();

}  // namespace zentavo::net
