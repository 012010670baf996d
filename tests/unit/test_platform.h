#pragma once

// What the tests' fixtures need of the system, one implementation per platform
// (test_platform_posix.cpp, test_platform_win32.cpp).
namespace zentavo::testing {

// The process's environment as std::getenv reads it; value nullptr unsets name.
void setEnvironmentVariable(const char* name, const char* value);

// True under Wine, whose overlapped sends complete as soon as Wine has queued the bytes: a
// peer that reads slowly or not at all never holds the sender back there, so rows that need
// the system's buffers to fill cannot hold.
bool runningUnderWine();

}  // namespace zentavo::testing
