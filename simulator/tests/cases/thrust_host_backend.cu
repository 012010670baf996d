// Thrust (Debian's libthrust-dev, on its serial host back end): device_vector, sort,
// reduce, transform with __host__ __device__ functors, sort_by_key, scans, a device_ptr over
// cudaMalloc memory, and raw_pointer_cast of a device vector handed to a kernel.
// needs-file: /usr/include/thrust/device_vector.h
// expect-stdout: PASS
#include <cstdio>
#include <thrust/device_vector.h>
#include <thrust/host_vector.h>
#include <thrust/sort.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>
#include <thrust/sequence.h>
#include <thrust/functional.h>
#include <thrust/count.h>
#include <thrust/scan.h>
#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/execution_policy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>
struct saxpy_functor {
  const float a;
  saxpy_functor(float _a) : a(_a) {}
  __host__ __device__ float operator()(const float &x, const float &y) const { return a * x + y; }
};
struct square { __host__ __device__ float operator()(float x) const { return x * x; } };
struct is_odd { __host__ __device__ bool operator()(int x) const { return x % 2; } };
__global__ void twice(int *p, int n) { int i = blockIdx.x * blockDim.x + threadIdx.x; if (i < n) p[i] *= 2; }
int main() {
  const int n = 1000;
  thrust::host_vector<int> h(n);
  for (int i = 0; i < n; ++i) h[i] = (i * 7919) % n;
  thrust::device_vector<int> d = h;
  thrust::sort(d.begin(), d.end());
  for (int i = 0; i < n; ++i) if (d[i] != i) { printf("sort %d\n", i); return 1; }
  int sum = thrust::reduce(d.begin(), d.end(), 0, thrust::plus<int>());
  if (sum != n * (n - 1) / 2) return 1;
  twice<<<(n + 255) / 256, 256>>>(thrust::raw_pointer_cast(d.data()), n);
  cudaDeviceSynchronize();
  if (d[10] != 20) { printf("raw pointer\n"); return 1; }
  thrust::device_vector<float> x(n), y(n, 1.0f);
  thrust::sequence(x.begin(), x.end());
  thrust::transform(x.begin(), x.end(), y.begin(), y.begin(), saxpy_functor(2.0f));
  if (y[3] != 7.0f) return 1;
  float ss = thrust::transform_reduce(x.begin(), x.begin() + 4, square(), 0.0f, thrust::plus<float>());
  if (ss != 14.0f) return 1;
  int odd = thrust::count_if(thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(n), is_odd());
  if (odd != n / 2) return 1;
  thrust::device_vector<int> keys(4), vals(4);
  keys[0] = 3; keys[1] = 1; keys[2] = 2; keys[3] = 0;
  thrust::sequence(vals.begin(), vals.end());
  thrust::sort_by_key(keys.begin(), keys.end(), vals.begin());
  if (vals[0] != 3 || vals[3] != 0) return 1;
  thrust::inclusive_scan(keys.begin(), keys.end(), keys.begin());
  if (keys[3] != 6) return 1;
  int *raw; cudaMalloc(&raw, 16 * sizeof(int));
  thrust::device_ptr<int> dp = thrust::device_pointer_cast(raw);
  thrust::fill(dp, dp + 16, 5);
  int total = thrust::reduce(thrust::device, dp, dp + 16);
  thrust::host_vector<int> back(dp, dp + 16);
  if (total != 80 || back[15] != 5) return 1;
  cudaFree(raw);
  printf("PASS\n");
}
