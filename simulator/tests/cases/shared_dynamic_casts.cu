// Dynamic shared memory as templated kernels take it: the SharedMemory<T> structure with
// its specialization for double, reinterpret_cast of an unsigned char array, two arrays in
// one allocation, and an extern array at file scope.
// expect-stdout: PASS
#include <cstdio>
template <class T> struct SharedMemory {
  __device__ inline operator T *() { extern __shared__ int __smem[]; return (T *)__smem; }
  __device__ inline operator const T *() const { extern __shared__ int __smem[]; return (T *)__smem; }
};
template <> struct SharedMemory<double> {
  __device__ inline operator double *() { extern __shared__ double __smem_d[]; return (double *)__smem_d; }
  __device__ inline operator const double *() const { extern __shared__ double __smem_d[]; return (double *)__smem_d; }
};
template <class T, unsigned int blockSize>
__global__ void reduce4(const T *g_idata, T *g_odata, unsigned int n) {
  T *sdata = SharedMemory<T>();
  unsigned int tid = threadIdx.x;
  unsigned int i = blockIdx.x * (blockSize * 2) + threadIdx.x;
  T mySum = (i < n) ? g_idata[i] : 0;
  if (i + blockSize < n) mySum += g_idata[i + blockSize];
  sdata[tid] = mySum;
  __syncthreads();
#pragma unroll
  for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
    if (tid < s) sdata[tid] = mySum = mySum + sdata[tid + s];
    __syncthreads();
  }
  if (tid == 0) g_odata[blockIdx.x] = mySum;
}
template <typename T>
__global__ void reverse_bytes(T *d, int n) {
  extern __shared__ unsigned char smem_raw[];
  T *s = reinterpret_cast<T *>(smem_raw);
  int t = threadIdx.x;
  s[t] = d[t];
  __syncthreads();
  d[t] = s[n - t - 1];
}
__global__ void two_arrays(int n, float *out) {
  extern __shared__ float shared[];
  float *a = shared;
  int *b = (int *)&a[n];
  a[threadIdx.x] = threadIdx.x * 0.5f;
  b[threadIdx.x] = threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = a[n - 1 - threadIdx.x] + b[n - 1 - threadIdx.x];
}
extern __shared__ char file_scope_smem[];
__global__ void file_scope(int *out) {
  int *s = (int *)file_scope_smem;
  s[threadIdx.x] = threadIdx.x * 3;
  __syncthreads();
  out[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}
template <class T, unsigned B> T run(int n) {
  T *h = new T[n], *d, *o;
  for (int i = 0; i < n; ++i) h[i] = (T)(i % 7);
  int blocks = (n + B * 2 - 1) / (B * 2);
  cudaMalloc(&d, n * sizeof(T)); cudaMalloc(&o, blocks * sizeof(T));
  cudaMemcpy(d, h, n * sizeof(T), cudaMemcpyHostToDevice);
  reduce4<T, B><<<blocks, B, B * sizeof(T)>>>(d, o, n);
  cudaMemcpy(h, o, blocks * sizeof(T), cudaMemcpyDeviceToHost);
  T sum = 0;
  for (int i = 0; i < blocks; ++i) sum += h[i];
  delete[] h; cudaFree(d); cudaFree(o);
  return sum;
}
int main() {
  const int n = 10000;
  long expect = 0;
  for (int i = 0; i < n; ++i) expect += i % 7;
  if (run<int, 256>(n) != expect || run<float, 128>(n) != (float)expect || run<double, 64>(n) != (double)expect) { printf("reduce\n"); return 1; }
  double *dd; cudaMalloc(&dd, 32 * sizeof(double));
  double hd[32]; for (int i = 0; i < 32; ++i) hd[i] = i;
  cudaMemcpy(dd, hd, sizeof hd, cudaMemcpyHostToDevice);
  reverse_bytes<<<1, 32, 32 * sizeof(double)>>>(dd, 32);
  cudaMemcpy(hd, dd, sizeof hd, cudaMemcpyDeviceToHost);
  if (hd[0] != 31) { printf("reverse\n"); return 1; }
  float *o; cudaMalloc(&o, 64 * sizeof(float));
  two_arrays<<<1, 64, 64 * (sizeof(float) + sizeof(int))>>>(64, o);
  float ho[64]; cudaMemcpy(ho, o, sizeof ho, cudaMemcpyDeviceToHost);
  if (ho[0] != 63 * 1.5f) { printf("two arrays\n"); return 1; }
  int *oi; cudaMalloc(&oi, 32 * sizeof(int));
  file_scope<<<1, 32, 32 * sizeof(int)>>>(oi);
  int hi[32]; cudaMemcpy(hi, oi, sizeof hi, cudaMemcpyDeviceToHost);
  if (hi[0] != 93) { printf("file scope\n"); return 1; }
  printf("PASS\n");
}
