#pragma once

// Types only here. On Linux the library is opened at run time (curl_library_posix.cpp), so
// nothing links against it; the Windows build links it statically (curl_library_win32.cpp).
// Either way curl_library.cpp fills the table, through net/curl_library_platform.h.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "support/error.h"

// libcurl, reached through a table of its entry points so that commands without network pay
// nothing for it: the first request loads it.
namespace zentavo::net {

// The entry points of libcurl this program uses, listed once: X(member, libcurl function).
// The table below, its filling and the Windows build's lookup of the linked functions are made
// from this list.
#define ZENTAVO_CURL_ENTRY_POINTS(X)      \
  X(easyInit, curl_easy_init)             \
  X(easySetopt, curl_easy_setopt)         \
  X(easyPerform, curl_easy_perform)       \
  X(easyGetinfo, curl_easy_getinfo)       \
  X(easyCleanup, curl_easy_cleanup)       \
  X(easyStrerror, curl_easy_strerror)     \
  X(slistAppend, curl_slist_append)       \
  X(slistFreeAll, curl_slist_free_all)    \
  X(url, curl_url)                        \
  X(urlSet, curl_url_set)                 \
  X(urlGet, curl_url_get)                 \
  X(urlCleanup, curl_url_cleanup)         \
  X(urlStrerror, curl_url_strerror)       \
  X(free, curl_free)

struct CurlLibrary {
#define ZENTAVO_CURL_MEMBER(member, function) decltype(&::function) member;
  ZENTAVO_CURL_ENTRY_POINTS(ZENTAVO_CURL_MEMBER)
#undef ZENTAVO_CURL_MEMBER
};

// Loads libcurl (libcurl.so.4 on Linux) and initialises it, once per process; later calls
// return the same table or the same error ("cannot load the HTTP library: ...").
Result<const CurlLibrary*> loadCurl();

}  // namespace zentavo::net
