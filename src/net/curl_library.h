#pragma once

// Types only: the library itself is opened at run time, so nothing links against it.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "support/error.h"

// libcurl, loaded on the first request so that commands without network pay nothing for it.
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

// Opens libcurl.so.4 and initialises it, once per process; later calls return the same
// table or the same error ("cannot load the HTTP library: ...").
Result<const CurlLibrary*> loadCurl();

}  // namespace zentavo::net
