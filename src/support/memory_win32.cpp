#include "support/memory.h"

namespace zentavo::support {

void keepLargeBlocksMapped() {
  // Nothing to set: the Windows heap already gives blocks above about 512 KiB pages of their
  // own (VirtualAlloc); whether realloc can grow one in place is the system's choice.
}

}  // namespace zentavo::support
