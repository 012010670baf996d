#pragma once
__global__ void sum(int *out, int n) { atomicAdd(out, (int)threadIdx.x < n ? (int)threadIdx.x : 0); }
inline int run_sum(int n) {
  int *d, h = 0;
  cudaMalloc(&d, sizeof(int));
  cudaMemset(d, 0, sizeof(int));
  sum<<<1, n>>>(d, n);
  cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost);
  return h;
}
