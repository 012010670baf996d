// assert in a kernel: its text, file, line, block and thread; later calls give cudaErrorAssert.
// expect-exit: 2
// expect-stderr: error_assert.cu:11: void check(const int*): block: [1,0,0], thread: [2,0,0] Assertion `v[i] >= 0` failed.
// expect-stdout: sync: cudaErrorAssert
// expect-stdout: malloc: cudaErrorAssert
#include <cassert>
#include <cstdio>
__global__ void check(const int *v) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  __syncthreads();
  assert(v[i] >= 0);
}
int main() {
  int *v;
  cudaMallocManaged(&v, 16 * sizeof(int));
  for (int i = 0; i < 16; ++i) v[i] = i == 6 ? -1 : i;
  check<<<4, 4>>>(v);
  printf("sync: %s\n", cudaGetErrorName(cudaDeviceSynchronize()));
  void *p;
  printf("malloc: %s\n", cudaGetErrorName(cudaMalloc(&p, 16)));
  return 2;
}
