#include <malloc.h>

#include "support/memory.h"

namespace zentavo::support {

void keepLargeBlocksMapped() {
  // glibc maps blocks above its threshold and grows them with mremap; left alone it raises the
  // threshold to the size of each mapped block that is freed (up to 32 MiB), after which a large
  // buffer grows on the heap by copying, with both copies alive.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace zentavo::support
