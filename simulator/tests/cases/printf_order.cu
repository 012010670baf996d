// Device printf comes out by block, then by thread, even across barriers and many workers.
// expect-stdout: before
// expect-stdout: block 0 thread 0 phase 0
// expect-stdout: block 0 thread 0 phase 1
// expect-stdout: block 0 thread 1 phase 0
// expect-stdout: block 0 thread 1 phase 1
// expect-stdout: block 1 thread 0 phase 0
// expect-stdout: block 3 thread 1 phase 1
// expect-stdout: after
#include <cstdio>
__global__ void talk() {
  printf("block %d thread %d phase %d\n", blockIdx.x, threadIdx.x, 0);
  __syncthreads();
  printf("block %d thread %d phase %d\n", blockIdx.x, threadIdx.x, 1);
}
int main() {
  printf("before\n");
  talk<<<4, 2>>>();
  cudaDeviceSynchronize();
  printf("after\n");
}
