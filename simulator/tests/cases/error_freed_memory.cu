// A kernel reading memory after cudaFree, through a pointer kept in a struct.
// expect-exit: 1
// expect-stderr: zsim: kernel readFreed, block (0,0,0), thread (0,0,0): illegal memory access
// expect-stderr: freed already (cudaMalloc)
// expect-stdout: cudaErrorIllegalAddress
#include <cstdio>
struct Box { int *p; };
__global__ void readFreed(Box b, int *out) { out[threadIdx.x] = b.p[threadIdx.x]; }
int main() {
  int *a, *out;
  cudaMalloc(&a, 64 * sizeof(int));
  cudaMalloc(&out, 64 * sizeof(int));
  cudaFree(a);
  readFreed<<<1, 64>>>(Box{a}, out);
  printf("%s\n", cudaGetErrorName(cudaDeviceSynchronize()));
  return 1;
}
