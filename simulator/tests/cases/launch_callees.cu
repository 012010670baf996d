// Launches of callees written in the ways programs write them: a template argument that is
// a template, a parenthesised comparison as a template argument, a table of kernels, a
// configuration from a structure, a launch in a lambda; device function pointers read with
// cudaMemcpyFromSymbol and called in a kernel.
// expect-stdout: PASS
#include <cstdio>
template <class T> struct vec { T v; };
template <class V> __global__ void setv(int *p) { p[threadIdx.x] = sizeof(V); }
template <int N> __global__ void big(int *p) { p[threadIdx.x] += N; }
__global__ void k1(int *p, int n) { p[threadIdx.x] += 1; }
__global__ void k2(int *p, int n) { p[threadIdx.x] += n; }
typedef void (*kernel_t)(int *, int);
struct Config { dim3 grid, block; size_t smem; cudaStream_t stream; };
typedef int (*op_t)(int);
__device__ int twice(int x) { return 2 * x; }
__device__ int negate(int x) { return -x; }
__device__ op_t d_twice = twice;
__device__ op_t d_negate = negate;
__global__ void apply(int *p, op_t f) { p[threadIdx.x] = f(p[threadIdx.x]); }
int main() {
  int *p; cudaMallocManaged(&p, 32 * sizeof(int));
  setv<vec<double>><<<1, 32>>>(p);
  big<(3 > 2) ? 4 : 5><<<1, 32>>>(p);
  kernel_t table[] = {k1, k2};
  for (int i = 0; i < 2; ++i) table[i]<<<1, 32>>>(p, 10);
  Config cfg{dim3(1), dim3(32), 0, 0};
  k1<<<cfg.grid, cfg.block, cfg.smem, cfg.stream>>>(p, 0);
  auto run = [&](int n) { k2<<<1, n>>>(p, 100); };
  run(32);
  cudaDeviceSynchronize();
  for (int i = 0; i < 32; ++i) if (p[i] != 8 + 4 + 1 + 10 + 1 + 100) { printf("p[%d] %d\n", i, p[i]); return 1; }
  op_t h_twice, h_negate;
  cudaMemcpyFromSymbol(&h_twice, d_twice, sizeof(op_t));
  cudaMemcpyFromSymbol(&h_negate, d_negate, sizeof(op_t));
  apply<<<1, 32>>>(p, h_twice);
  apply<<<1, 32>>>(p, h_negate);
  cudaDeviceSynchronize();
  if (p[0] != -2 * 124) { printf("fp %d\n", p[0]); return 1; }
  printf("PASS\n");
}
