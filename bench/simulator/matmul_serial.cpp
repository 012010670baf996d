// The same product as plain serial C++: the same tiles, no threads.
#include "common.h"
// n must be a multiple of this, as the inner loops do not stop at n; 512 / 16 gives 32 tiles a
// side.
#define TILE 16
int main() {
  const int n = 512;
  std::vector<float> A(n * n), B(n * n), C(n * n);
  // Small integers keep each float sum exact, so the final equality test holds in any order of
  // adding.
  for (int i = 0; i < n * n; ++i) A[i] = (i % 7) - 3, B[i] = (i % 5) - 2;
  timed("matmul", 5, [&] {
    // Each k0 tile adds into C, so every run must start from zero.
    std::fill(C.begin(), C.end(), 0.0f);
    for (int i0 = 0; i0 < n; i0 += TILE)
      for (int j0 = 0; j0 < n; j0 += TILE)
        for (int k0 = 0; k0 < n; k0 += TILE)
          for (int i = i0; i < i0 + TILE; ++i)
            for (int j = j0; j < j0 + TILE; ++j) {
              float s = C[i * n + j];
              for (int k = k0; k < k0 + TILE; ++k) s += A[i * n + k] * B[k * n + j];
              C[i * n + j] = s;
            }
  });
  float s = 0;
  for (int k = 0; k < n; ++k) s += A[7 * n + k] * B[k * n + 9];
  return C[7 * n + 9] == s ? 0 : 1;
}
