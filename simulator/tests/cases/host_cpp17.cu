// Host code in C++17 around a kernel: <memory> (whose library spells __noinline__ as an
// attribute), structured bindings, std::chrono timing, unique_ptr with cudaFree.
// expect-stdout: PASS
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include <map>
__global__ void saxpy(int n, float a, const float *x, float *y) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
struct CudaDeleter { void operator()(void *p) const { cudaFree(p); } };
template <class T> std::unique_ptr<T[], CudaDeleter> device_array(size_t n) {
  T *p = nullptr;
  if (cudaMalloc(&p, n * sizeof(T)) != cudaSuccess) throw std::runtime_error("cudaMalloc");
  return std::unique_ptr<T[], CudaDeleter>(p);
}
std::tuple<float, float> minmax(const std::vector<float> &v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}
int main() {
  constexpr int N = 1 << 20;
  std::vector<float> x(N), y(N, 2.0f);
  std::iota(x.begin(), x.end(), 0.0f);
  auto dx = device_array<float>(N);
  auto dy = device_array<float>(N);
  cudaMemcpy(dx.get(), x.data(), N * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(dy.get(), y.data(), N * sizeof(float), cudaMemcpyHostToDevice);
  auto t0 = std::chrono::high_resolution_clock::now();
  saxpy<<<(N + 255) / 256, 256>>>(N, 2.0f, dx.get(), dy.get());
  cudaDeviceSynchronize();
  auto t1 = std::chrono::high_resolution_clock::now();
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  cudaMemcpy(y.data(), dy.get(), N * sizeof(float), cudaMemcpyDeviceToHost);
  auto [lo, hi] = minmax(y);
  std::cout << "min " << lo << " max " << hi << " time>0 " << (ms >= 0) << std::endl;
  bool ok = std::all_of(y.begin(), y.end(), [i = 0](float v) mutable { return v == 2.0f * i++ + 2.0f; });
  std::map<std::string, int> counts{{"a", 1}};
  for (auto &[k, v] : counts) v += (int)k.size();
  std::optional<int> o = counts["a"];
  std::array<int, 3> arr{3, 1, 2};
  std::sort(arr.begin(), arr.end(), std::greater<>());
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(0, 1);
  float r = dist(rng);
  if (!ok || *o != 2 || arr[0] != 3 || r < 0 || r >= 1) { std::cerr << "host code\n"; return 1; }
  if constexpr (sizeof(void *) == 8) std::cout << "PASS" << std::endl;
  return 0;
}
