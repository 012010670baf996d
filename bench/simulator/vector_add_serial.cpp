/*
 * Times the element-wise sum of two arrays of 2^20 floats on one thread, then checks the last
 * element.
 */
#include "common.h"
int main() {
  const int n = 1 << 20;
  std::vector<float> a(n), b(n), c(n);
  for (int i = 0; i < n; ++i) a[i] = b[i] = i;
  timed("vector_add", 21, [&] {
    for (int i = 0; i < n; ++i) c[i] = a[i] + b[i];
    // Tells the compiler that c may be read here, so it cannot drop the loop.
    asm volatile("" : : "r"(c.data()) : "memory");
  });
  return c[n - 1] == 2.0f * (n - 1) ? 0 : 1;
}
