// 1M-element vector add, 256 threads per block, one element per thread.
#include "common.h"
__global__ void add(const float *a, const float *b, float *c, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) c[i] = a[i] + b[i];
}
int main() {
  const int n = 1 << 20;
  float *a, *b, *c;
  cudaMalloc(&a, n * 4); cudaMalloc(&b, n * 4); cudaMalloc(&c, n * 4);
  std::vector<float> h(n);
  for (int i = 0; i < n; ++i) h[i] = i;
  cudaMemcpy(a, h.data(), n * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(b, h.data(), n * 4, cudaMemcpyHostToDevice);
  timed("vector_add", 21, [&] { add<<<(n + 255) / 256, 256>>>(a, b, c, n); cudaDeviceSynchronize(); });
  cudaMemcpy(h.data(), c, n * 4, cudaMemcpyDeviceToHost);
  return h[n - 1] == 2.0f * (n - 1) ? 0 : 1;
}
