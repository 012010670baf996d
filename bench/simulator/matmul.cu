// 512x512 tiled matrix multiply, 16x16 shared tiles, two barriers per tile.
#include "common.h"
#define TILE 16
__global__ void matmul(const float *A, const float *B, float *C, int n) {
  __shared__ float As[TILE][TILE];
  __shared__ float Bs[TILE][TILE];
  int row = blockIdx.y * TILE + threadIdx.y, col = blockIdx.x * TILE + threadIdx.x;
  float sum = 0;
  for (int t = 0; t < n / TILE; ++t) {
    As[threadIdx.y][threadIdx.x] = A[row * n + t * TILE + threadIdx.x];
    Bs[threadIdx.y][threadIdx.x] = B[(t * TILE + threadIdx.y) * n + col];
    __syncthreads();
    for (int k = 0; k < TILE; ++k) sum += As[threadIdx.y][k] * Bs[k][threadIdx.x];
    __syncthreads();
  }
  C[row * n + col] = sum;
}
int main() {
  const int n = 512;
  float *A, *B, *C;
  cudaMallocManaged(&A, n * n * 4); cudaMallocManaged(&B, n * n * 4); cudaMallocManaged(&C, n * n * 4);
  for (int i = 0; i < n * n; ++i) A[i] = (i % 7) - 3, B[i] = (i % 5) - 2;
  timed("matmul", 5, [&] { matmul<<<dim3(n / TILE, n / TILE), dim3(TILE, TILE)>>>(A, B, C, n); cudaDeviceSynchronize(); });
  float s = 0;
  for (int k = 0; k < n; ++k) s += A[7 * n + k] * B[k * n + 9];
  return C[7 * n + 9] == s ? 0 : 1;
}
