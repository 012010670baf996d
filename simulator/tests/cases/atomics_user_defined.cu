// Atomics a program defines itself, as guides show them: a double atomicAdd for GPUs before
// 6.0 under `#if __CUDA_ARCH__ < 600` (which holds here), and float atomicMax/atomicMin by
// atomicCAS, which CUDA lacks. Each is a function beside ours, and the call takes the
// program's.
// expect-stdout: PASS
#include <cstdio>
#if __CUDA_ARCH__ < 600
__device__ double atomicAdd(double *address, double val) {
  unsigned long long int *address_as_ull = (unsigned long long int *)address;
  unsigned long long int old = *address_as_ull, assumed;
  do {
    assumed = old;
    old = atomicCAS(address_as_ull, assumed, __double_as_longlong(val + __longlong_as_double(assumed)));
  } while (assumed != old);
  return __longlong_as_double(old);
}
#endif
__device__ int user_calls;
__device__ float atomicMax(float *address, float val) {
  atomicAdd(&user_calls, 1);
  int *address_as_i = (int *)address;
  int old = *address_as_i, assumed;
  do {
    assumed = old;
    old = atomicCAS(address_as_i, assumed, __float_as_int(fmaxf(val, __int_as_float(assumed))));
  } while (assumed != old);
  return __int_as_float(old);
}
static __device__ __forceinline__ float atomicMin(float *addr, float value) {
  return value >= 0 ? __int_as_float(atomicMin((int *)addr, __float_as_int(value)))
                    : __uint_as_float(atomicMax((unsigned *)addr, __float_as_uint(value)));
}
__global__ void stats(const float *x, int n, double *sum, float *mx, float *mn, double *mx_d) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(sum, (double)x[i]);
  atomicMax(mx, x[i]);
  atomicMin(mn, x[i]);
  atomicMax(mx_d, (double)x[i]);  // ours: the program defines no double form
}
int main() {
  const int n = 3000;
  float *x, *mx, *mn;
  double *sum, *mx_d;
  cudaMallocManaged(&x, n * sizeof(float));
  cudaMallocManaged(&mx, sizeof(float));
  cudaMallocManaged(&mn, sizeof(float));
  cudaMallocManaged(&sum, sizeof(double));
  cudaMallocManaged(&mx_d, sizeof(double));
  for (int i = 0; i < n; i++) x[i] = (i * 37 % 1001) - 500.0f;
  *sum = 0;
  *mx = -1e30f;
  *mn = 1e30f;
  *mx_d = -1e300;
  stats<<<(n + 127) / 128, 128>>>(x, n, sum, mx, mn, mx_d);
  cudaDeviceSynchronize();
  double want = 0;
  for (int i = 0; i < n; i++) want += x[i];
  int calls = 0;
  cudaMemcpyFromSymbol(&calls, user_calls, sizeof calls);
  if (*sum != want || *mx != 500.0f || *mn != -500.0f || *mx_d != 500.0 || calls != n) {
    printf("FAIL sum %f (%f) max %f min %f max_d %f calls %d\n", *sum, want, *mx, *mn, *mx_d, calls);
    return 1;
  }
  printf("PASS\n");
  return 0;
}
