// Adds two vectors with a kernel from another source file; falls back to the host
// when the runtime has no device, and checks the result either way.
#include <cstdio>

#include "vector_add.h"

int main() {
  const int n = 1000;
  static float a[n], b[n], out[n];
  for (int i = 0; i < n; ++i) {
    a[i] = i;
    b[i] = 2.0f * i;
  }

  if (const char *why = addOnDevice(a, b, out, n)) {
    printf("GPU unavailable (%s); adding on the host\n", why);
    for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
  } else {
    printf("Added on the GPU\n");
  }

  for (int i = 0; i < n; ++i) {
    if (out[i] != 3.0f * i) {
      fprintf(stderr, "wrong sum at %d: %g\n", i, out[i]);
      return 1;
    }
  }
  printf("sum[%d] = %g, all %d sums correct\n", n - 1, out[n - 1], n);
  return 0;
}
