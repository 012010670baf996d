// Tree reduction in dynamic shared memory (extern __shared__), then atomicAdd of block sums.
// expect-stdout: PASS
#include <cstdio>
extern __shared__ int partial[];
__global__ void reduce(const int *in, unsigned long long *out, int n) {
  unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x * 2 + t;
  int v = 0;
  if (i < n) v += in[i];
  if (i + blockDim.x < n) v += in[i + blockDim.x];
  partial[t] = v;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) atomicAdd(out, (unsigned long long)partial[0]);
}
int main() {
  const int n = 1 << 20;
  int *in; unsigned long long *out;
  cudaMallocManaged(&in, n * sizeof(int));
  cudaMallocManaged(&out, sizeof *out);
  unsigned long long want = 0;
  for (int i = 0; i < n; ++i) in[i] = i % 1000, want += i % 1000;
  *out = 0;
  int threads = 512;
  reduce<<<(n + threads * 2 - 1) / (threads * 2), threads, threads * sizeof(int)>>>(in, out, n);
  cudaDeviceSynchronize();
  if (*out != want) { printf("sum %llu, expected %llu\n", *out, want); return 1; }
  printf("PASS\n");
}
