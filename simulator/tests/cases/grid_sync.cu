// Grid groups under a cooperative launch: every block is resident, grid.sync() waits for all
// of them, and each block keeps its own shared memory across it. grid.sync() in a launch
// that is not cooperative stops the kernel.
// expect-stdout: sum 130816 in every block: yes
// expect-stdout: valid: 1 0
// expect-stdout: not cooperative: cudaErrorLaunchFailure
// expect-stderr: zsim: kernel plain, block (0,0,0), thread (0,0,0): grid.sync() in a launch that is not cooperative (cudaLaunchCooperativeKernel); the kernel is stopped
#include <cooperative_groups.h>
#include <cstdio>
namespace cg = cooperative_groups;

constexpr int kBlocks = 8, kThreads = 64;

// Each block sums its part into partial[], the grid waits, then every block adds up all
// parts, with its own block's value kept in shared memory across the grid barrier.
__global__ void sum_all(const int *in, int *partial, int *out, int *valid) {
  cg::grid_group grid = cg::this_grid();
  __shared__ int mine[kThreads];
  __shared__ int block_value;
  mine[threadIdx.x] = in[grid.thread_rank()];
  __syncthreads();
  if (threadIdx.x == 0) {
    int s = 0;
    for (int i = 0; i < kThreads; ++i) s += mine[i];
    partial[blockIdx.x] = s;
    block_value = s;
  }
  grid.sync();
  if (threadIdx.x == 0) {
    int total = 0;
    for (int b = 0; b < kBlocks; ++b) total += partial[b];
    out[blockIdx.x] = total + (block_value == partial[blockIdx.x] ? 0 : 1000000);
    if (blockIdx.x == 0) *valid = grid.is_valid();
  }
}

__global__ void plain(int *valid) {
  cg::grid_group grid = cg::this_grid();
  valid[1] = grid.is_valid();
  grid.sync();
}

int main() {
  int *in, *partial, *out, *valid;
  cudaMallocManaged(&in, kBlocks * kThreads * sizeof(int));
  cudaMallocManaged(&partial, kBlocks * sizeof(int));
  cudaMallocManaged(&out, kBlocks * sizeof(int));
  cudaMallocManaged(&valid, 2 * sizeof(int));
  for (int i = 0; i < kBlocks * kThreads; ++i) in[i] = i;
  void *args[] = {&in, &partial, &out, &valid};
  cudaLaunchCooperativeKernel((void *)sum_all, kBlocks, kThreads, args);
  cudaDeviceSynchronize();
  bool all = true;
  for (int b = 0; b < kBlocks; ++b) all &= out[b] == 130816;
  printf("sum %d in every block: %s\n", out[0], all ? "yes" : "no");
  plain<<<2, 32>>>(valid);
  cudaError_t e = cudaDeviceSynchronize();
  printf("valid: %d %d\n", valid[0], valid[1]);
  printf("not cooperative: %s\n", cudaGetErrorName(e));
}
