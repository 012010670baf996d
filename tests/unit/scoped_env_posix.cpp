/*
 * Sets an environment variable, replacing any old value; null removes it.
 */
#include "scoped_env.h"

#include <stdlib.h>

namespace zentavo {

void setEnvironmentVariable(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace zentavo
