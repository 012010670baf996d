// Counts bytes of a text into 256 bins: per-block histograms in shared memory with atomics,
// merged into the global one, then a warp-shuffle sum of the bins; checked on the host.
#include <cstdio>
#include <cstring>

__global__ void histogram(const unsigned char *text, int n, unsigned *bins) {
  __shared__ unsigned local[256];
  for (int i = threadIdx.x; i < 256; i += blockDim.x) local[i] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    atomicAdd(&local[text[i]], 1u);
  __syncthreads();
  for (int i = threadIdx.x; i < 256; i += blockDim.x) atomicAdd(&bins[i], local[i]);
}

__global__ void total(const unsigned *bins, unsigned *sum) {
  unsigned v = 0;
  for (int i = threadIdx.x; i < 256; i += 32) v += bins[i];
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x == 0) *sum = v;
}

int main() {
  const char *line = "the quick brown fox jumps over the lazy dog; ";
  const int copies = 20000, len = (int)strlen(line), n = copies * len;
  unsigned char *text;
  unsigned *bins, *sum;
  cudaMallocManaged(&text, n);
  cudaMallocManaged(&bins, 256 * sizeof(unsigned));
  cudaMallocManaged(&sum, sizeof(unsigned));
  for (int i = 0; i < n; ++i) text[i] = (unsigned char)line[i % len];
  cudaMemset(bins, 0, 256 * sizeof(unsigned));
  histogram<<<64, 256>>>(text, n, bins);
  total<<<1, 32>>>(bins, sum);
  cudaError_t err = cudaDeviceSynchronize();
  if (err != cudaSuccess) {
    printf("kernel failed: %s\n", cudaGetErrorString(err));
    return 1;
  }
  unsigned want[256] = {};
  for (int i = 0; i < len; ++i) want[(unsigned char)line[i]] += copies;
  for (int b = 0; b < 256; ++b)
    if (bins[b] != want[b]) {
      printf("bin %d: %u, expected %u\n", b, bins[b], want[b]);
      return 1;
    }
  printf("'o' %u times, ' ' %u times, %u bytes in all: histogram correct\n", bins['o'], bins[' '],
         *sum);
  return *sum == (unsigned)n ? 0 : 1;
}
