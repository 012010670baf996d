// One element past an array whose size is not a multiple of 256 bytes is already outside:
// the allocation's end meets the guard page (rounded only to 16 bytes).
// expect-exit: 3
// expect-stderr: zsim: kernel square, block (3,0,0), thread (232,0,0): illegal memory access at address
// expect-stderr: 0 bytes after the end of 4000 bytes allocated at
// expect-stdout: launch: cudaErrorIllegalAddress
#include <cstdio>
__global__ void square(float *a, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i <= n) a[i] = a[i] * a[i];  // <= instead of <: reads a[1000]
}
int main() {
  const int n = 1000;
  float *d;
  cudaMalloc(&d, n * sizeof(float));
  cudaMemset(d, 0, n * sizeof(float));
  square<<<4, 256>>>(d, n);
  cudaError_t e = cudaDeviceSynchronize();
  printf("launch: %s\n", cudaGetErrorName(e));
  return 3;
}
