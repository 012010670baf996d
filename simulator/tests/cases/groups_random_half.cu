// Cooperative groups (block, tiles with shfl and reduce, coalesced threads), curand in
// kernels and half precision conversions and arithmetic.
// expect-stdout: PASS
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_fp16.h>
#include <curand_kernel.h>
#include <cstdio>
namespace cg = cooperative_groups;
__global__ void groups(int *out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<16> tile = cg::tiled_partition<16>(block);
  int v = (int)block.thread_rank();
  int sum = cg::reduce(tile, v, cg::plus<int>());
  int first = tile.shfl(v, 0);
  block.sync();
  if (tile.thread_rank() == 0) out[tile.meta_group_rank()] = sum;
  out[8 + block.thread_rank()] = first;
  cg::coalesced_group active = cg::coalesced_threads();
  if (threadIdx.x < 32) out[80 + threadIdx.x] = (int)active.thread_rank() * 100 + (int)active.size();
}
__global__ void randoms(float *out, unsigned long long seed) {
  curandState s;
  curand_init(seed, threadIdx.x, 0, &s);
  float sum = 0;
  for (int i = 0; i < 1000; ++i) sum += curand_uniform(&s);
  out[threadIdx.x] = sum / 1000;
}
__global__ void halves(__half *h, float *f) {
  __half a = __float2half(1.5f), b = __float2half(2.25f);
  h[0] = __hadd(a, b);
  h[1] = __hmul(a, b);
  f[0] = __half2float(h[0]);
  f[1] = __half2float(h[1]);
  f[2] = __half2float(__float2half(65504.0f));
  f[3] = __half2float(__float2half(1e-7f));
  f[4] = __half2float(__float2half(0.1f));
}
int main() {
  int *o;
  cudaMallocManaged(&o, 128 * sizeof(int));
  groups<<<1, 64>>>(o);
  cudaDeviceSynchronize();
  for (int t = 0; t < 4; ++t) {
    int want = 0;
    for (int i = t * 16; i < t * 16 + 16; ++i) want += i;
    if (o[t] != want) { printf("tile %d sum %d, expected %d\n", t, o[t], want); return 1; }
  }
  for (int i = 0; i < 64; ++i) if (o[8 + i] != i / 16 * 16) { printf("shfl at %d: %d\n", i, o[8 + i]); return 1; }
  for (int i = 0; i < 32; ++i) if (o[80 + i] != i * 100 + 32) { printf("coalesced at %d: %d\n", i, o[80 + i]); return 1; }
  float *r;
  cudaMallocManaged(&r, 32 * sizeof(float));
  randoms<<<1, 32>>>(r, 1234);
  cudaDeviceSynchronize();
  for (int i = 0; i < 32; ++i) if (r[i] < 0.45f || r[i] > 0.55f || (i && r[i] == r[i - 1])) { printf("random mean %f\n", r[i]); return 1; }
  __half *h; float *f;
  cudaMallocManaged(&h, 2 * sizeof(__half));
  cudaMallocManaged(&f, 5 * sizeof(float));
  halves<<<1, 1>>>(h, f);
  cudaDeviceSynchronize();
  if (f[0] != 3.75f || f[1] != 3.375f || f[2] != 65504.0f || f[3] != 1.1920929e-07f || f[4] != 0.0999755859375f) {
    printf("half: %g %g %g %g %.10g\n", f[0], f[1], f[2], f[3], f[4]);
    return 1;
  }
  printf("PASS\n");
}
