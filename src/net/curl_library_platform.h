#pragma once

#include "support/error.h"

// How each platform reaches libcurl's entry points: opened at run time on Linux
// (curl_library_posix.cpp), linked in on Windows (curl_library_win32.cpp). The table of
// net/curl_library.h is filled from them once, in curl_library.cpp.
namespace zentavo::net::platform {

// The library as messages name it.
extern const char* const kLibraryName;

// Makes the entry points reachable; the reason when the library cannot be found or opened.
Status openLibrary();

// The entry point called name ("curl_easy_init"), or nullptr when the library lacks it.
void* entryPoint(const char* name);

}  // namespace zentavo::net::platform
