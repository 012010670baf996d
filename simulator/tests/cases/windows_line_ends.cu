// A source saved on Windows: CRLF line ends and a byte-order mark, and launches whose
// configuration spans lines (in a macro too).
#include <cstdio>
__global__ void k(int *p) {
  extern __shared__ int s[];
  s[threadIdx.x] = threadIdx.x;
  __syncthreads();
  p[threadIdx.x] = s[31 - threadIdx.x];
}
#define LAUNCH(n, p) \
  k<<<1, n, \
      n * sizeof(int)>>>(p)
int main() {
  int *p; cudaMallocManaged(&p, 32 * sizeof(int));
  LAUNCH(32, p);
  k<<<1,
      32, 32 * sizeof(int)>>>(p);
  cudaDeviceSynchronize();
  if (p[0] != 31) return 1;
  printf("PASS\n");
}
