// Host code that reads cudaMalloc'd memory directly crashes as on a GPU's machine, and says why.
// expect-exit: -11
// expect-stdout: copied 42
// expect-stderr: zsim: host code accessed device memory at
// expect-stderr: allocated by cudaMalloc at
#include <cstdio>
__global__ void set(int *p) { *p = 42; }
int main() {
  int *d, h = 0;
  cudaMalloc(&d, sizeof(int));
  set<<<1, 1>>>(d);
  cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost);
  printf("copied %d\n", h);
  fflush(stdout);
  printf("direct %d\n", *d);
  return 0;
}
