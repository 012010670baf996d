// The 16M-element sum of reduction.cu with the classic tail: barriers down to 64 partial
// sums, then the first warp adds them without barriers through a volatile pointer (each of
// its six writes meets the warp's lanes).
#include "common.h"
__device__ void warp_reduce(volatile float *s, unsigned t) {
  s[t] += s[t + 32];
  s[t] += s[t + 16];
  s[t] += s[t + 8];
  s[t] += s[t + 4];
  s[t] += s[t + 2];
  s[t] += s[t + 1];
}
__global__ void reduce(const float *in, float *out, int n) {
  __shared__ float s[256];
  unsigned t = threadIdx.x, i = blockIdx.x * 512 + t;
  float v = 0;
  if (i < n) v = in[i];
  if (i + 256 < n) v += in[i + 256];
  s[t] = v;
  __syncthreads();
  for (unsigned k = 128; k > 32; k >>= 1) {
    if (t < k) s[t] += s[t + k];
    __syncthreads();
  }
  if (t < 32) warp_reduce(s, t);
  if (t == 0) out[blockIdx.x] = s[0];
}
int main() {
  const int n = 1 << 24, blocks = n / 512;
  float *in, *part, *sum;
  cudaMallocManaged(&in, n * 4); cudaMallocManaged(&part, blocks * 4); cudaMallocManaged(&sum, 128 * 4);
  for (int i = 0; i < n; ++i) in[i] = (i % 3) - 1;
  timed("reduction_warp", 5, [&] {
    reduce<<<blocks, 256>>>(in, part, n);
    reduce<<<(blocks + 511) / 512, 256>>>(part, sum, blocks);
    cudaDeviceSynchronize();
  });
  float want = 0;
  for (int b = 0; b < (blocks + 511) / 512; ++b) want += sum[b];
  return want == -1.0f ? 0 : 1;
}
