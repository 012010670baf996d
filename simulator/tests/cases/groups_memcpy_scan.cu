// Cooperative groups as CUDA 11 code uses them: memcpy_async into shared memory and wait,
// scans and reductions over tiles without an operator or with cg::less, a tile of a tile.
// expect-stdout: PASS
#include <cstdio>
#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
namespace cg = cooperative_groups;
__global__ void k(const int *in, int *out, int *scan) {
  __shared__ int tile[128];
  auto block = cg::this_thread_block();
  cg::memcpy_async(block, tile, in + blockIdx.x * 128, sizeof(int) * 128);
  cg::wait(block);
  auto warp = cg::tiled_partition<32>(block);
  int v = tile[block.thread_rank()];
  int s = cg::inclusive_scan(warp, v);
  int e = cg::exclusive_scan(warp, v);
  scan[blockIdx.x * 128 + block.thread_rank()] = s - e;
  bool any = warp.any(v > 100), all = warp.all(v >= 0);
  unsigned bal = warp.ballot(v % 2 == 1);
  int r = cg::reduce(warp, v, cg::plus<int>());
  if (warp.thread_rank() == 0) atomicAdd(out, r + (any ? 1 : 0) * 0 + (all ? 0 : 1000000) + (int)(bal == 0xaaaaaaaau ? 0 : 2000000));
  auto t16 = cg::tiled_partition<16>(warp);
  int m = cg::reduce(t16, v, cg::less<int>());
  if (t16.thread_rank() == 0 && m != (int)(blockIdx.x * 128 + block.thread_rank())) atomicAdd(out, 1 << 24);
}
int main() {
  int *in, *out, *scan;
  cudaMallocManaged(&in, 256 * 4); cudaMallocManaged(&out, 4); cudaMallocManaged(&scan, 256 * 4);
  for (int i = 0; i < 256; ++i) in[i] = i;
  *out = 0;
  k<<<2, 128>>>(in, out, scan);
  cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) { printf("%s\n", cudaGetErrorString(e)); return 1; }
  for (int i = 0; i < 256; ++i) if (scan[i] != i) { printf("scan %d %d\n", i, scan[i]); return 1; }
  if (*out != 255 * 256 / 2) { printf("out %d\n", *out); return 1; }
  printf("PASS\n");
}
