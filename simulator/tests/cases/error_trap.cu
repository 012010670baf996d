// __trap() in a kernel ends the launch with cudaErrorLaunchFailure and a line naming the
// block and thread, as a GPU's launch fails.
// expect-stderr: zsim: kernel trap, block (0,0,0), thread (3,0,0): the thread trapped (__trap())
// expect-stdout: trap: cudaErrorLaunchFailure
#include <cstdio>
__global__ void trap() { if (threadIdx.x == 3) __trap(); }
int main() {
  trap<<<1, 8>>>();
  printf("trap: %s\n", cudaGetErrorName(cudaDeviceSynchronize()));
}
