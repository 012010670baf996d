// __constant__ and __device__ variables through cudaMemcpyToSymbol/FromSymbol and
// cudaGetSymbolAddress; a template kernel in a namespace launched with its arguments.
// expect-stdout: PASS
#include <cstdio>
__constant__ float coeff[4];
__device__ int result[8];
namespace k {
template <typename T, int Scale>
__global__ void poly(T *out) {
  T x = threadIdx.x;
  out[threadIdx.x] = Scale * (coeff[0] + coeff[1] * x + coeff[2] * x * x);
  result[threadIdx.x] = threadIdx.x * Scale;
}
}
int main() {
  float h[4] = {1, 2, 3, 0};
  if (cudaMemcpyToSymbol(coeff, h, sizeof h) != cudaSuccess) return 1;
  float *out;
  cudaMalloc(&out, 8 * sizeof(float));
  k::poly<float, 2><<<1, 8>>>(out);
  float back[8];
  int r[8];
  cudaMemcpy(back, out, sizeof back, cudaMemcpyDeviceToHost);
  cudaMemcpyFromSymbol(r, result, sizeof r);
  int *addr = nullptr;
  cudaGetSymbolAddress((void **)&addr, result);
  int first = -1;
  cudaMemcpy(&first, addr + 1, sizeof first, cudaMemcpyDeviceToHost);
  for (int i = 0; i < 8; ++i)
    if (back[i] != 2 * (1 + 2 * i + 3 * i * i) || r[i] != 2 * i) { printf("at %d: %f %d\n", i, back[i], r[i]); return 1; }
  if (first != 2) { printf("symbol address: %d\n", first); return 1; }
  printf("PASS\n");
}
