// Tiled matrix multiply with 16x16 shared tiles and two barriers per tile; 2D grid and block.
// expect-stdout: PASS
#include <cstdio>
#include <cstdlib>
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
  const int n = 128;
  size_t bytes = n * n * sizeof(float);
  float *A, *B, *C;
  cudaMallocManaged(&A, bytes); cudaMallocManaged(&B, bytes); cudaMallocManaged(&C, bytes);
  for (int i = 0; i < n * n; ++i) A[i] = (i % 7) - 3, B[i] = (i % 5) - 2;
  dim3 block(TILE, TILE), grid(n / TILE, n / TILE);
  matmul<<<grid, block>>>(A, B, C, n);
  cudaDeviceSynchronize();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      float s = 0;
      for (int k = 0; k < n; ++k) s += A[i * n + k] * B[k * n + j];
      if (s != C[i * n + j]) { printf("C[%d][%d] = %f, expected %f\n", i, j, C[i * n + j], s); return 1; }
    }
  printf("PASS\n");
}
