// A program the volatile pointer's stand-in cannot compile (a template deducing its type from
// an element) is built with plain pointers, with a warning, and runs.
// expect-build-stderr: zsim_cc: warning: this program does not compile with warp-synchronous accesses through volatile pointers
// expect-stdout: PASS
#include <cstdio>
template <class T> __device__ T twice(T x) { return x + x; }
__global__ void k(int *o) {
  __shared__ int s[32];
  volatile int *v = s;
  v[threadIdx.x] = 2;
  if (threadIdx.x == 0) o[0] = twice(v[0]);
}
int main() {
  int *o;
  cudaMallocManaged(&o, sizeof(int));
  k<<<1, 32>>>(o);
  cudaDeviceSynchronize();
  if (o[0] != 4) return 1;
  printf("PASS\n");
  return 0;
}
