// Kernels defined by a macro (with dynamic shared memory in it) and in an extern "C" block;
// min and max on mixed integer types as CUDA declares them; __dp4a and __dp2a; a stream's
// flags and priority read back.
// expect-stdout: PASS
#include <cstdio>
#include <cstddef>
#define DEFINE_OP(name, expr) \
  __global__ void name(float *a, int n) { \
    extern __shared__ float s[]; \
    int i = threadIdx.x; \
    s[i] = a[i]; \
    __syncthreads(); \
    if (i < n) a[i] = expr; \
  }
DEFINE_OP(add_one, s[i] + 1.0f)
DEFINE_OP(neighbour, s[(i + 1) % n])
extern "C" {
__global__ void in_block(int *p) { p[threadIdx.x] = 7; }
}
__global__ void mixes(long long *out, size_t n, int k, unsigned u, long l) {
  out[0] = min(n - 3, (size_t)256);
  out[1] = max(k, u);
  out[2] = min(l, (long)k);
  out[3] = max(n, (size_t)7);
  out[4] = min((float)k, 2.5f) * 2;
  out[5] = max(l, 3l);
  out[6] = __dp4a(0x01020304, 0x01010101, 10);
  out[7] = __dp4a(0x01020304u, 0x02020202u, 1u);
  out[8] = min(static_cast<unsigned long long>(n), 5ull);
  out[9] = __dp2a_lo(0x00020003, 0x0000ff02, 0);
}
int main() {
  float *a; cudaMallocManaged(&a, 32 * 4);
  for (int i = 0; i < 32; ++i) a[i] = i;
  add_one<<<1, 32, 32 * sizeof(float)>>>(a, 32);
  neighbour<<<1, 32, 32 * sizeof(float)>>>(a, 32);
  cudaDeviceSynchronize();
  if (a[0] != 2.0f || a[31] != 1.0f) { printf("macro kernels %f %f\n", a[0], a[31]); return 1; }
  int *p; cudaMallocManaged(&p, 32 * 4);
  in_block<<<1, 32>>>(p);
  long long *o; cudaMallocManaged(&o, 10 * 8);
  mixes<<<1, 1>>>(o, 100, -1, 5u, -7);
  cudaDeviceSynchronize();
  long long e[] = {97, 4294967295LL, -7, 100, -2, 3, 20, 21, 5, 4};
  for (int i = 0; i < 10; ++i) if (o[i] != e[i]) { printf("o[%d] = %lld, not %lld\n", i, o[i], e[i]); return 1; }
  if (p[0] != 7) return 1;
  cudaStream_t s; cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, -1);
  unsigned flags; int prio;
  cudaStreamGetFlags(s, &flags); cudaStreamGetPriority(s, &prio);
  if (flags != cudaStreamNonBlocking || prio != -1) { printf("stream %u %d\n", flags, prio); return 1; }
  printf("PASS\n");
}
