// An off-by-one read past a cudaMalloc'd array ends the launch with cudaErrorIllegalAddress
// and names kernel, block, thread and address; the error sticks.
// expect-exit: 3
// expect-stderr: zsim: kernel scale, block (4,0,0), thread (0,0,0): illegal memory access at address
// expect-stderr: 0 bytes after the end of 4096 bytes allocated at
// expect-stdout: block 4 starts
// expect-stdout: launch: cudaErrorIllegalAddress (an illegal memory access was encountered)
// expect-stdout: later: cudaErrorIllegalAddress
#include <cstdio>
__global__ void scale(float *a, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == n) printf("block %d starts\n", blockIdx.x);  // kept although the block faults
  if (i <= n) a[i] = a[i] * 2;  // the classic bug: <= instead of <
}
int main() {
  const int n = 1024;
  float *d;
  cudaMalloc(&d, n * sizeof(float));
  scale<<<5, 256>>>(d, n);
  cudaError_t e = cudaDeviceSynchronize();
  printf("launch: %s (%s)\n", cudaGetErrorName(e), cudaGetErrorString(e));
  e = cudaMemcpy(d, d, 4, cudaMemcpyDeviceToDevice);
  printf("later: %s\n", cudaGetErrorName(e));
  return 3;
}
