// The shape of a public sample's benchmark loop: 300 launches of 200 blocks x 1024 threads,
// 20 barriers each. Its wall and CPU time decide the simulated runs' default limits.
#include "common.h"
__global__ void steps(float *data) {
  __shared__ float s[1024];
  unsigned t = threadIdx.x;
  s[t] = data[blockIdx.x * 1024 + t];
  for (int k = 0; k < 20; ++k) {
    __syncthreads();
    s[t] += s[(t + 1) % 1024] * 0.5f;
  }
  data[blockIdx.x * 1024 + t] = s[t];
}
int main() {
  float *d;
  cudaMalloc(&d, 200 * 1024 * 4);
  cudaMemset(d, 0, 200 * 1024 * 4);
  // Once, without a warm-up: the whole process is what the limits see.
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < 300; ++r) steps<<<200, 1024>>>(d);
  cudaDeviceSynchronize();
  printf("barrier_loop %.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
