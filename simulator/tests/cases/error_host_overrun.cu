// Host code one element past managed memory faults (its end meets the guard page) and says
// where, as a kernel's access is said.
// expect-exit: -11
// expect-stdout: filling
// expect-stderr: zsim: host code accessed memory at
// expect-stderr: 0 bytes after the end of 4000 bytes allocated at
// expect-stderr: (cudaMallocManaged)
#include <cstdio>
int main() {
  const int n = 1000;
  float *m;
  cudaMallocManaged(&m, n * sizeof(float));
  printf("filling\n");
  fflush(stdout);
  for (int i = 0; i <= n; ++i) m[i] = 1.0f;  // <= instead of <
  printf("not reached\n");
  return 0;
}
