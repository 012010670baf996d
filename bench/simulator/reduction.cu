// 16M-element sum: a shared-memory tree per block of 256 threads (a barrier per level), the
// block sums added by a second launch of the same kernel.
#include "common.h"
__global__ void reduce(const float *in, float *out, int n) {
  __shared__ float s[256];
  unsigned t = threadIdx.x, i = blockIdx.x * 512 + t;
  float v = 0;
  if (i < n) v = in[i];
  if (i + 256 < n) v += in[i + 256];
  s[t] = v;
  __syncthreads();
  for (unsigned k = 128; k > 0; k >>= 1) {
    if (t < k) s[t] += s[t + k];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = s[0];
}
int main() {
  const int n = 1 << 24, blocks = n / 512;
  float *in, *part, *sum;
  cudaMallocManaged(&in, n * 4); cudaMallocManaged(&part, blocks * 4); cudaMallocManaged(&sum, 128 * 4);
  for (int i = 0; i < n; ++i) in[i] = (i % 3) - 1;
  timed("reduction", 5, [&] {
    reduce<<<blocks, 256>>>(in, part, n);
    reduce<<<(blocks + 511) / 512, 256>>>(part, sum, blocks);
    cudaDeviceSynchronize();
  });
  float want = 0;
  for (int b = 0; b < (blocks + 511) / 512; ++b) want += sum[b];
  return want == -1.0f ? 0 : 1;  // (i % 3) - 1 over 2^24 elements sums to -1
}
