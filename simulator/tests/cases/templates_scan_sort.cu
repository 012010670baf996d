// The SharedMemory<T> pattern of many samples (extern __shared__ in a template's member),
// a Blelloch scan in shared memory, and a bitonic sort with barriers, on several streams.
// expect-stdout: PASS
#include <cstdio>
#include <cstdlib>
template <class T> struct SharedMemory {
  __device__ inline operator T *() {
    extern __shared__ int __smem[];
    return (T *)__smem;
  }
};
template <class T, unsigned BLOCK>
__global__ void scan(const T *in, T *out) {
  T *s = SharedMemory<T>();
  unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * BLOCK + t];
  for (unsigned d = 1; d < BLOCK; d *= 2) {
    __syncthreads();
    unsigned i = (t + 1) * d * 2 - 1;
    if (i < BLOCK) s[i] += s[i - d];
  }
  if (t == 0) s[BLOCK - 1] = 0;
  for (unsigned d = BLOCK / 2; d > 0; d /= 2) {
    __syncthreads();
    unsigned i = (t + 1) * d * 2 - 1;
    if (i < BLOCK) { T v = s[i - d]; s[i - d] = s[i]; s[i] += v; }
  }
  __syncthreads();
  out[blockIdx.x * BLOCK + t] = s[t];
}
__global__ void bitonic(int *v) {
  __shared__ int s[512];
  unsigned t = threadIdx.x;
  s[t] = v[blockIdx.x * 512 + t];
  for (unsigned k = 2; k <= 512; k <<= 1)
    for (unsigned j = k >> 1; j > 0; j >>= 1) {
      __syncthreads();
      unsigned p = t ^ j;
      if (p > t) {
        bool up = (t & k) == 0;
        if ((s[t] > s[p]) == up) { int x = s[t]; s[t] = s[p]; s[p] = x; }
      }
    }
  __syncthreads();
  v[blockIdx.x * 512 + t] = s[t];
}
int main() {
  const unsigned B = 256, blocks = 8, n = B * blocks;
  long *in, *out;
  int *v;
  cudaMallocManaged(&in, n * sizeof(long)); cudaMallocManaged(&out, n * sizeof(long));
  cudaMallocManaged(&v, 4 * 512 * sizeof(int));
  for (unsigned i = 0; i < n; ++i) in[i] = i % 7;
  srand(3);
  for (int i = 0; i < 4 * 512; ++i) v[i] = rand() % 1000;
  cudaStream_t s1, s2;
  cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking);
  cudaStreamCreate(&s2);
  scan<long, B><<<blocks, B, B * sizeof(long), s1>>>(in, out);
  bitonic<<<4, 512, 0, s2>>>(v);
  cudaStreamSynchronize(s1);
  cudaStreamSynchronize(s2);
  for (unsigned b = 0; b < blocks; ++b) {
    long acc = 0;
    for (unsigned t = 0; t < B; ++t) {
      if (out[b * B + t] != acc) { printf("scan at %u: %ld, expected %ld\n", b * B + t, out[b * B + t], acc); return 1; }
      acc += in[b * B + t];
    }
  }
  for (int b = 0; b < 4; ++b)
    for (int i = 1; i < 512; ++i)
      if (v[b * 512 + i - 1] > v[b * 512 + i]) { printf("not sorted at %d\n", b * 512 + i); return 1; }
  printf("PASS\n");
}
