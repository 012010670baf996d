// __syncthreads_count/_and/_or over a 3D block, and the built-in indices and dimensions.
// expect-stdout: PASS
#include <cstdio>
__global__ void votes(int *out) {
  int t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  int c = __syncthreads_count(t % 3 == 0);
  int a = __syncthreads_and(t < 1000);
  int o = __syncthreads_or(t == 17);
  int none = __syncthreads_or(0);
  if (t == 0) { out[0] = c; out[1] = a; out[2] = o; out[3] = none; }
  if (t == 5) out[4] = blockDim.x * 100 + blockDim.y * 10 + blockDim.z;
  if (t == 5) out[5] = threadIdx.x * 100 + threadIdx.y * 10 + threadIdx.z;
  if (t == 0) out[6 + blockIdx.x + gridDim.x * blockIdx.y] = 1;
}
int main() {
  int *o;
  cudaMallocManaged(&o, 32 * sizeof(int));
  for (int i = 0; i < 32; ++i) o[i] = 0;
  votes<<<dim3(2, 3), dim3(4, 3, 2)>>>(o);
  cudaDeviceSynchronize();
  int blocks = 0;
  for (int i = 6; i < 12; ++i) blocks += o[i];
  if (o[0] != 8 || o[1] != 1 || o[2] != 1 || o[3] != 0 || o[4] != 432 || o[5] != 110 || blocks != 6) {
    printf("%d %d %d %d %d %d %d\n", o[0], o[1], o[2], o[3], o[4], o[5], blocks);
    return 1;
  }
  printf("PASS\n");
}
