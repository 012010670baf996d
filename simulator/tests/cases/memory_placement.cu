// Allocations of every kind and size, used to their last byte: starts aligned (256 bytes
// when the size is a multiple of 256, 16 otherwise), memset and memcpy of the exact size,
// pitched and 3D forms, managed memory written on both sides.
#include <cstdio>
#include <cstdint>
#include <cstring>

__global__ void fill(unsigned char *p, size_t n, unsigned char v) {
  size_t i = blockIdx.x * (size_t)blockDim.x + threadIdx.x;
  if (i < n) p[i] = (unsigned char)(v + i);
}
__global__ void rows(float *p, size_t pitch, int w, int h) {
  int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y;
  if (x < w && y < h) ((float *)((char *)p + y * pitch))[x] = y * 1000.0f + x;
}
__global__ void vec4(float4 *p, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] = make_float4(i, i + 1, i + 2, i + 3);
}

static int failures = 0;
static void check(bool ok, const char *what, size_t n) {
  if (!ok) {
    printf("FAIL %s (%zu bytes)\n", what, n);
    ++failures;
  }
}

int main() {
  const size_t sizes[] = {1, 13, 16, 17, 255, 256, 1000, 4000, 4096, 4097, 65536 + 3, 1 << 20};
  for (size_t n : sizes) {
    unsigned char *d = nullptr, *m = nullptr, *h = nullptr;
    check(cudaMalloc(&d, n) == cudaSuccess, "cudaMalloc", n);
    check(cudaMallocManaged(&m, n) == cudaSuccess, "cudaMallocManaged", n);
    check(cudaMallocHost(&h, n) == cudaSuccess, "cudaMallocHost", n);
    for (void *p : {(void *)d, (void *)m, (void *)h})
      check((uintptr_t)p % (n % 256 == 0 ? 256 : 16) == 0, "alignment of the start", n);
    check(cudaMemset(d, 0x5a, n) == cudaSuccess, "cudaMemset", n);
    check(cudaMemcpy(h, d, n, cudaMemcpyDeviceToHost) == cudaSuccess, "cudaMemcpy to the host", n);
    bool same = true;
    for (size_t i = 0; i < n; ++i) same &= h[i] == 0x5a;
    check(same, "memset contents", n);
    fill<<<(unsigned)((n + 255) / 256), 256>>>(d, n, 7);
    check(cudaMemcpy(m, d, n, cudaMemcpyDeviceToDevice) == cudaSuccess, "cudaMemcpy to managed", n);
    check(cudaDeviceSynchronize() == cudaSuccess, "kernel", n);
    same = true;
    for (size_t i = 0; i < n; ++i) same &= m[i] == (unsigned char)(7 + i);
    m[n - 1] = 1;  // the host reaches the last byte of managed memory
    check(same, "kernel's bytes", n);
    std::memset(h, 0, n);
    check(cudaMemcpy(d, h, n, cudaMemcpyHostToDevice) == cudaSuccess, "cudaMemcpy to the device", n);
    cudaFree(d);
    cudaFree(m);
    cudaFreeHost(h);
  }

  // A 2D array of rows of 100 floats, pitched, copied back exactly.
  const int w = 100, hgt = 7;
  float *p;
  size_t pitch;
  check(cudaMallocPitch((void **)&p, &pitch, w * sizeof(float), hgt) == cudaSuccess, "cudaMallocPitch", 0);
  check((uintptr_t)p % 256 == 0 && pitch % 256 == 0, "pitched alignment", pitch);
  rows<<<dim3(1, hgt), 128>>>(p, pitch, w, hgt);
  static float host[hgt][w];
  check(cudaMemcpy2D(host, w * sizeof(float), p, pitch, w * sizeof(float), hgt,
                     cudaMemcpyDeviceToHost) == cudaSuccess, "cudaMemcpy2D", 0);
  check(host[hgt - 1][w - 1] == (hgt - 1) * 1000.0f + w - 1 && host[3][5] == 3005.0f, "2D contents", 0);
  check(cudaMemset2D(p, pitch, 0, w * sizeof(float), hgt) == cudaSuccess, "cudaMemset2D", 0);
  cudaFree(p);

  cudaPitchedPtr pp;
  check(cudaMalloc3D(&pp, make_cudaExtent(24, 5, 3)) == cudaSuccess, "cudaMalloc3D", 0);
  check(cudaMemset3D(pp, 1, make_cudaExtent(24, 5, 3)) == cudaSuccess, "cudaMemset3D", 0);
  cudaFree(pp.ptr);

  // Vector types at an odd count: 16-byte elements up to the very end.
  float4 *v;
  const int nv = 1001;
  cudaMalloc(&v, nv * sizeof(float4));
  vec4<<<(nv + 127) / 128, 128>>>(v, nv);
  float4 last;
  cudaMemcpy(&last, v + nv - 1, sizeof last, cudaMemcpyDeviceToHost);
  check(last.x == nv - 1 && last.w == nv + 2, "float4 at the end", nv * sizeof(float4));
  cudaFree(v);

  check(cudaGetLastError() == cudaSuccess, "no error", 0);
  if (failures) return 1;
  printf("PASS\n");
  return 0;
}
