// Shared memory declared as the guides' templates declare it: the dynamic array aligned to
// its element type (`extern __shared__ __align__(sizeof(T)) unsigned char smem[];`), a
// SharedMemory<T> struct whose conversion declares it (specialised for double), and static
// arrays with __align__ or alignas after __shared__.
// expect-stdout: PASS
#include <cstdio>
template <class T> struct SharedMemory {
  __device__ inline operator T *() { extern __shared__ int __smem[]; return (T *)__smem; }
  __device__ inline operator const T *() const { extern __shared__ int __smem[]; return (T *)__smem; }
};
template <> struct SharedMemory<double> {
  __device__ inline operator double *() { extern __shared__ double __smem_d[]; return (double *)__smem_d; }
};
template <typename T, unsigned int blockSize>
__global__ void reduce6(const T *__restrict__ g_idata, T *__restrict__ g_odata, unsigned int n) {
  T *sdata = SharedMemory<T>();
  unsigned int tid = threadIdx.x, i = blockIdx.x * blockSize * 2 + threadIdx.x, gridSize = blockSize * 2 * gridDim.x;
  T mySum = 0;
  while (i < n) { mySum += g_idata[i]; if (i + blockSize < n) mySum += g_idata[i + blockSize]; i += gridSize; }
  sdata[tid] = mySum; __syncthreads();
  if ((blockSize >= 512) && (tid < 256)) sdata[tid] = mySum = mySum + sdata[tid + 256]; __syncthreads();
  if ((blockSize >= 256) && (tid < 128)) sdata[tid] = mySum = mySum + sdata[tid + 128]; __syncthreads();
  if ((blockSize >= 128) && (tid < 64)) sdata[tid] = mySum = mySum + sdata[tid + 64]; __syncthreads();
  if (tid < 32) {
    if (blockSize >= 64) mySum += sdata[tid + 32];
    for (int offset = warpSize / 2; offset > 0; offset /= 2) mySum += __shfl_down_sync(0xffffffff, mySum, offset);
  }
  if (tid == 0) g_odata[blockIdx.x] = mySum;
}
template <typename T> __global__ void aligned(T *out) {
  extern __shared__ __align__(sizeof(T)) unsigned char my_smem[];
  T *s = reinterpret_cast<T *>(my_smem);
  s[threadIdx.x] = threadIdx.x; __syncthreads();
  out[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}
__global__ void aligned_static(float *o) {
  __shared__ __align__(16) float s[64];
  __shared__ alignas(16) int t[4];
  __align__(8) __shared__ float u[4];
  s[threadIdx.x] = threadIdx.x;
  if (threadIdx.x == 0) { t[0] = 1; u[0] = 2; }
  __syncthreads();
  o[threadIdx.x] = s[63 - threadIdx.x] + ((size_t)s % 16) + ((size_t)t % 16) + t[0] + u[0];
}
int main() {
  const unsigned n = 1 << 16;
  const int threads = 256, blocks = 64;
  double *in, *out;
  cudaMallocManaged(&in, n * sizeof(double));
  cudaMallocManaged(&out, blocks * sizeof(double));
  for (unsigned i = 0; i < n; i++) in[i] = 1;
  reduce6<double, threads><<<blocks, threads, threads * sizeof(double)>>>(in, out, n);
  float *fin, *fout;
  cudaMallocManaged(&fin, n * sizeof(float));
  cudaMallocManaged(&fout, blocks * sizeof(float));
  for (unsigned i = 0; i < n; i++) fin[i] = 2;
  switch (threads) {
    case 512: reduce6<float, 512><<<blocks, 512, 512 * sizeof(float)>>>(fin, fout, n); break;
    case 256: reduce6<float, 256><<<blocks, 256, 256 * sizeof(float)>>>(fin, fout, n); break;
  }
  cudaDeviceSynchronize();
  double t = 0;
  float ft = 0;
  for (int b = 0; b < blocks; b++) { t += out[b]; ft += fout[b]; }
  aligned<double><<<1, 64, 64 * sizeof(double)>>>(in);
  aligned_static<<<1, 64>>>(fin);
  cudaDeviceSynchronize();
  if (t != n || ft != 2 * n || in[0] != 63 || fin[0] != 66) {
    printf("FAIL %f %f %f %f\n", t, ft, in[0], fin[0]);
    return 1;
  }
  printf("PASS\n");
  return 0;
}
