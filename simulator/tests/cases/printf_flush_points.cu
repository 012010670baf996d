// Device printf's output comes out where a GPU flushes its buffer: at the host's next
// synchronisation, blocking copy or launch, not while host code between them prints; and
// at the end of a program that never synchronises (where a GPU's would be lost).
// expect-stdout: launched
// expect-stdout: gpu 0 of launch 1
// expect-stdout: gpu 1 of launch 1
// expect-stdout: synchronised
// expect-stdout: gpu 0 of launch 2
// expect-stdout: copied 7
// expect-stdout: gpu 0 of launch 3
// expect-stdout: before the next launch
// expect-stdout: gpu 0 of launch 4
// expect-stdout: end of main
// expect-stdout: gpu 0 of launch 5
#include <cstdio>
__global__ void say(int launch, int *out) {
  printf("gpu %d of launch %d\n", threadIdx.x, launch);
  if (out != nullptr) *out = 7;
}
int main() {
  int *d, h = 0;
  cudaMalloc(&d, sizeof(int));
  say<<<1, 2>>>(1, nullptr);
  printf("launched\n");
  cudaDeviceSynchronize();
  printf("synchronised\n");
  say<<<1, 1>>>(2, d);
  cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost);
  printf("copied %d\n", h);
  say<<<1, 1>>>(3, nullptr);
  say<<<1, 1>>>(4, nullptr);
  printf("before the next launch\n");
  cudaStreamSynchronize(0);
  say<<<1, 1>>>(5, nullptr);
  printf("end of main\n");
  return 0;
}
