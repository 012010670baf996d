// A local array larger than a thread's stack (80 KB of floats, one frame that jumps past the
// guard page) is reported as an overflow of the stack, not as a stray address.
// expect-exit: 1
// expect-stderr: zsim: kernel big_local, block (0,0,0), thread (0,0,0): illegal memory access at address
// expect-stderr: the thread overflowed its stack of 64 KiB (large local arrays?)
// expect-stdout: cudaErrorIllegalAddress
#include <cstdio>
__global__ void big_local(float *out, int step) {
  float buf[20000];
  for (int i = 0; i < 20000; i++) buf[i] = i * 0.5f + threadIdx.x;
  float s = 0;
  for (int i = 0; i < 20000; i += step) s += buf[i];
  out[threadIdx.x] = s;
}
int main() {
  float *o;
  cudaMalloc(&o, 32 * sizeof(float));
  big_local<<<1, 32>>>(o, 7);
  cudaError_t e = cudaDeviceSynchronize();
  printf("%s\n", cudaGetErrorName(e));
  return e == cudaSuccess ? 0 : 1;
}
