/*
 * Sets and unsets environment variables for the tests through setenv and unsetenv.
 */
#include "test_platform.h"

#include <stdlib.h>

namespace zentavo::testing {

void setEnvironmentVariable(const char* name, const char* value) {
  if (value != nullptr) {
    // The 1 replaces an existing value.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

bool runningUnderWine() { return false; }

}  // namespace zentavo::testing
