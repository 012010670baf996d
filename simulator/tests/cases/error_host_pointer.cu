// A host array handed to a kernel is refused before the kernel runs.
// expect-exit: 1
// expect-stderr: zsim: kernel fill: argument 1
// expect-stderr: is a host pointer, not memory of the device
// expect-stdout: cudaErrorIllegalAddress
#include <cstdio>
__global__ void fill(int *a) { a[threadIdx.x] = 1; }
int main() {
  int host[32];
  fill<<<1, 32>>>(host);
  printf("%s\n", cudaGetErrorName(cudaDeviceSynchronize()));
  return 1;
}
