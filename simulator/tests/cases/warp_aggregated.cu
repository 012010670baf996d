// __activemask() and coalesced_threads() inside divergent branches, as warp-aggregated atomics
// use them: stream compaction with a leader's atomicAdd (both forms), a histogram whose lanes
// aggregate per bin with __match_any_sync, ballots of one side of an `if`, lanes that meet
// at __activemask while the rest wait at __syncthreads, and blocks of 200 threads (a partial
// last warp) with lanes past the end returned.
// expect-stdout: PASS
#include <cooperative_groups.h>
#include <algorithm>
#include <cstdio>
#include <vector>
namespace cg = cooperative_groups;
using cooperative_groups::coalesced_threads;

__global__ void compact_mask(const int *in, int n, int *out, int *counter) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (in[i] > 0) {
    unsigned mask = __activemask();
    int leader = __ffs(mask) - 1, lane = threadIdx.x & 31;
    int base;
    if (lane == leader) base = atomicAdd(counter, __popc(mask));
    base = __shfl_sync(mask, base, leader);
    out[base + __popc(mask & ((1u << lane) - 1))] = in[i];
  }
}

__device__ int aggregated_increment(int *p) {
  cg::coalesced_group g = coalesced_threads();
  int prev;
  if (g.thread_rank() == 0) prev = atomicAdd(p, (int)g.size());
  return g.shfl(prev, 0) + (int)g.thread_rank();
}

__global__ void compact_groups(const int *in, int n, int *out, int *counter) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && in[i] > 0) out[aggregated_increment(counter)] = in[i];
}

__global__ void histogram(const int *in, int n, int *bins) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    int bin = in[i] & 15;
    unsigned peers = __match_any_sync(__activemask(), bin);
    if ((int)(threadIdx.x & 31) == __ffs(peers) - 1) atomicAdd(&bins[bin], __popc(peers));
  }
}

// out[4t]: the mask of the lane's side of the `if`, out[4t+1]: that side's ballot,
// out[4t+2]: a mask the lanes meet at past a barrier the other lanes wait at,
// out[4t+3]: the mask at the kernel's start.
__global__ void sides(unsigned *out) {
  int t = threadIdx.x, lane = t & 31;
  unsigned whole = __activemask();
  unsigned mask, vote;
  if (lane % 3 == 0) {
    mask = __activemask();
    vote = __ballot_sync(mask, lane & 1);
  } else {
    mask = __activemask();
    vote = __ballot_sync(__activemask(), lane < 16);
  }
  unsigned few = 0;
  if (lane < 5) few = __activemask();
  __syncthreads();
  out[4 * t] = mask;
  out[4 * t + 1] = vote;
  out[4 * t + 2] = few;
  out[4 * t + 3] = whole;
}

int main() {
  const int n = 100003, block = 200, grid = (n + block - 1) / block;
  int *in, *out, *counter, *bins;
  cudaMallocManaged(&in, n * sizeof(int));
  cudaMallocManaged(&out, n * sizeof(int));
  cudaMallocManaged(&counter, sizeof(int));
  cudaMallocManaged(&bins, 16 * sizeof(int));
  std::vector<int> want, hist(16, 0);
  unsigned x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    in[i] = (int)(x >> 16) % 1000 - 400;
    if (in[i] > 0) want.push_back(in[i]);
    ++hist[in[i] & 15];
  }
  std::sort(want.begin(), want.end());
  int bad = 0;
  for (int form = 0; form < 2; ++form) {
    *counter = 0;
    std::fill(out, out + n, 0);
    if (form == 0) compact_mask<<<grid, block>>>(in, n, out, counter);
    else compact_groups<<<grid, block>>>(in, n, out, counter);
    cudaDeviceSynchronize();
    std::vector<int> got(out, out + std::min(*counter, n));
    std::sort(got.begin(), got.end());
    if (*counter != (int)want.size() || got != want) {
      printf("compaction (%s): %d elements kept, expected %zu\n",
             form ? "coalesced_threads" : "__activemask", *counter, want.size());
      bad = 1;
    }
  }
  std::fill(bins, bins + 16, 0);
  histogram<<<grid, block>>>(in, n, bins);
  cudaDeviceSynchronize();
  for (int b = 0; b < 16; ++b)
    if (bins[b] != hist[b]) {
      printf("bin %d: %d, expected %d\n", b, bins[b], hist[b]);
      bad = 1;
    }
  unsigned *o;
  const int threads = 200;
  cudaMallocManaged(&o, 4 * threads * sizeof(unsigned));
  sides<<<1, threads>>>(o);
  if (cudaDeviceSynchronize() != cudaSuccess) {
    printf("sides: %s\n", cudaGetErrorString(cudaGetLastError()));
    bad = 1;
  }
  for (int t = 0; t < threads && !bad; ++t) {
    int lane = t & 31, warp_lanes = std::min(32, threads - (t & ~31));
    unsigned live = warp_lanes == 32 ? ~0u : (1u << warp_lanes) - 1, thirds = 0, odd = 0, low = 0;
    for (int l = 0; l < warp_lanes; ++l) {
      if (l % 3 == 0) thirds |= 1u << l;
      if (l % 2 == 1) odd |= 1u << l;
      if (l < 16) low |= 1u << l;
    }
    unsigned side = lane % 3 == 0 ? thirds : live & ~thirds;
    unsigned vote = side & (lane % 3 == 0 ? odd : low);
    unsigned few = lane < 5 ? (live & 31u) : 0;
    unsigned want4[4] = {side, vote, few, live};
    for (int k = 0; k < 4; ++k)
      if (o[4 * t + k] != want4[k]) {
        printf("thread %d, value %d: %#x, expected %#x\n", t, k, o[4 * t + k], want4[k]);
        bad = 1;
      }
  }
  if (!bad) printf("PASS\n");
  return bad;
}
