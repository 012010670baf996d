#include "scoped_env.h"

#include <stdlib.h>

namespace zentavo {

// The C runtime's copy of the environment, the one std::getenv reads; an empty value removes
// the name.
void setEnvironmentVariable(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
}

}  // namespace zentavo
