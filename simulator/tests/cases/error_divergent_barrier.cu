// Threads that return before a barrier are reported (once per launch), and the block goes on.
// A barrier that cannot complete (a warp function waiting for a thread at __syncthreads)
// stops the kernel with a report instead of hanging.
// expect-stderr: zsim: warning: kernel early, block (0,0,0): __syncthreads() reached by 48 threads while 16 threads of the block had returned
// expect-stderr: zsim: kernel stuck, block (0,0,0): the threads of the block wait for each other at different barriers: 1 at __syncthreads(), 31 at a warp-level function (__syncwarp, __shfl*_sync, __ballot_sync, ...), 0 returned; the kernel is stopped
// expect-stdout: early: cudaSuccess 48
// expect-stdout: stuck: cudaErrorLaunchFailure
#include <cstdio>
__global__ void early(int *n) {
  if (threadIdx.x >= 48) return;
  __syncthreads();
  atomicAdd(n, 1);
}
__global__ void stuck(int *out) {
  if (threadIdx.x == 0) {
    __syncthreads();
  } else {
    out[threadIdx.x] = __shfl_sync(0xffffffff, threadIdx.x, 0);
  }
}
int main() {
  int *n;
  cudaMallocManaged(&n, 64 * sizeof(int));
  *n = 0;
  early<<<1, 64>>>(n);
  cudaError_t e = cudaDeviceSynchronize();
  printf("early: %s %d\n", cudaGetErrorName(e), *n);
  stuck<<<1, 32>>>(n);
  printf("stuck: %s\n", cudaGetErrorName(cudaDeviceSynchronize()));
}
